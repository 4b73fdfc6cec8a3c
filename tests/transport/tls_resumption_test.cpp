#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <mutex>
#include <thread>

#include "support/io_thread.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "transport/http_client.h"
#include "transport/http_server.h"
#include "transport/tls.h"

namespace korvo::transport {
namespace {

using namespace std::chrono_literals;

// A loopback HTTPS server asking for client certificates that answers with
// the device role it verified and whether the client resumed a session.
class ResumptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serverCert_ = pki_.issue("manager", {"server"}, {"manager.korvo.test"});
    ASSERT_TRUE(startServer(0, false));
    test::writeTextFile(tmp_.file("ca.pem"), pki_.caPem());
    auto client = NewHTTPClient(tmp_.file("ca.pem"), "manager.korvo.test", [this] {
      std::lock_guard lock(mu_);
      return Result<std::optional<identity::DeviceCertificate>>(presented_);
    }, 10s);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client_ = *client;
    present("node");
  }
  void TearDown() override { server_->stop(); }

  // A server with ticket keys of its own, optionally issuing no tickets.
  bool startServer(std::uint16_t port, bool noTickets) {
    auto tls = ServerTLS::fromPem(serverCert_.certificatePem, serverCert_.privateKeyPem, pki_.caPem());
    if (!tls) return false;
    if (noTickets) SSL_CTX_set_options((*tls)->context(), SSL_OP_NO_TICKET);
    serverTLS_ = *tls;
    // The server before closes its listener on its loop, a little after
    // its stop() returns.
    for (int i = 0; i < 400; ++i) {
      server_ = HttpServer::create(
          io_.executor(),
          [](ServerExchange& ex) -> net::Task<void> {
            co_await ex.reply(200, VerifiedDeviceRole(ex.peer()).value_or("none") +
                                       (ex.peer().resumed ? " resumed" : " full"));
          },
          *tls);
      if (server_->listen("127.0.0.1", port)) {
        server_->start();
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  void present(const std::string& role) {
    const auto device = pki_.issue("kvi-" + role, {role});
    auto cert = identity::DeviceTLSCertificate(device.certificatePem, device.devicePrivateKey);
    ASSERT_TRUE(cert.has_value());
    std::lock_guard lock(mu_);
    presented_ = *cert;
  }

  // An exchange on a connection of its own: the client keeps none.
  std::string dial() {
    HttpRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(server_->port()) + "/whoami";
    req.headers = {{"Connection", "close"}};
    auto r = io_.run([](const HttpClient& c, HttpRequest q) -> net::Task<Result<HttpResponse>> {
      co_return co_await c.send(Context::background(), std::move(q));
    }(*client_, req));
    return r ? r->body : "failed: " + r.error().message();
  }

  test::TempDir tmp_;
  test::TestPKI pki_;
  test::IssuedCertificate serverCert_;
  test::IoThread io_;
  std::shared_ptr<HttpServer> server_;
  std::shared_ptr<const ServerTLS> serverTLS_;
  std::shared_ptr<HttpClient> client_;
  std::mutex mu_;
  std::optional<identity::DeviceCertificate> presented_;
};

TEST_F(ResumptionTest, LaterDialsResumeWithTheCertificateOfTheirSession) {
  EXPECT_EQ(dial(), "node full");
  // The resumed session still carries the verified client certificate.
  EXPECT_EQ(dial(), "node resumed");
  EXPECT_EQ(dial(), "node resumed");
  // A renewed certificate never rides on a ticket made with the old one.
  present("controller");
  EXPECT_EQ(dial(), "controller full");
  EXPECT_EQ(dial(), "controller resumed");
}

// A server that cannot take the ticket (other ticket keys, or none issued)
// gets a full handshake that succeeds.
TEST_F(ResumptionTest, RefusedTicketsGetAFullHandshake) {
  for (const bool noTickets : {false, true}) {
    SCOPED_TRACE(noTickets ? "server issues no tickets" : "server with other ticket keys");
    EXPECT_EQ(dial(), "node full");
    EXPECT_EQ(dial(), "node resumed");
    const std::uint16_t port = server_->port();
    server_->stop();
    ASSERT_TRUE(startServer(port, noTickets));
    EXPECT_EQ(dial(), "node full");
    if (noTickets) {
      EXPECT_EQ(dial(), "node full");
    }
    server_->stop();
    ASSERT_TRUE(startServer(port, false));
  }
}

// A client keeps tickets for as many connections to one server as it may
// hold at once (a relay holds thousands to its parent), not a few hundred:
// a server that gives 300 tickets at once and then none gets 300 resumed
// dials before a full one.
TEST_F(ResumptionTest, KeepsTicketsForHundredsOfConnectionsToOneServer) {
  constexpr int kTickets = 300;
  SSL_CTX_set_num_tickets(serverTLS_->context(), kTickets);
  EXPECT_EQ(dial(), "node full");
  SSL_CTX_set_num_tickets(serverTLS_->context(), 0);
  int resumed = 0;
  while (resumed <= kTickets && dial() == "node resumed") ++resumed;
  EXPECT_EQ(resumed, kTickets);
  EXPECT_EQ(dial(), "node full");
}

}  // namespace
}  // namespace korvo::transport
