#include "transport/tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/files.h"
#include "support/io_thread.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "transport/http_client.h"
#include "transport/http_server.h"

namespace korvo::transport {
namespace {

using namespace std::chrono_literals;

TEST(CertificatePoolTest, BundleContents) {
  test::TempDir tmp;
  test::TestPKI pki;
  const auto issued = pki.server();
  test::writeTextFile(tmp.file("key-only.pem"), issued.privateKeyPem);
  test::writeTextFile(tmp.file("mixed.pem"),
                      pki.caPem() + "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");

  auto keyOnly = loadCertificatePool(tmp.file("key-only.pem"), false);
  ASSERT_FALSE(keyOnly.has_value());
  EXPECT_EQ(keyOnly.error().message(), "TLS CA bundle does not contain a certificate");

  auto missing = loadCertificatePool(tmp.file("missing.pem"), false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message().rfind("read TLS CA bundle: ", 0), 0u);

  auto mixed = loadCertificatePool(tmp.file("mixed.pem"), false);
  ASSERT_TRUE(mixed.has_value());
  X509_STORE_free(*mixed);
}

// A private bundle adds to the system roots: a certificate that chains to a
// public root still verifies.
TEST(CertificatePoolTest, BundleAddsToSystemRoots) {
  auto system = readFile("/etc/ssl/certs/ca-certificates.crt");
  if (!system || system->empty()) GTEST_SKIP() << "no system root bundle";
  BIO* bio = BIO_new_mem_buf(system->data(), static_cast<int>(system->size()));
  X509* publicRoot = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(publicRoot, nullptr);

  test::TempDir tmp;
  test::TestPKI pki;
  test::writeTextFile(tmp.file("ca.pem"), pki.caPem());
  for (bool withSystem : {true, false}) {
    auto store = loadCertificatePool(tmp.file("ca.pem"), withSystem);
    ASSERT_TRUE(store.has_value());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, *store, publicRoot, nullptr);
    EXPECT_EQ(X509_verify_cert(ctx) == 1, withSystem);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(*store);
  }
  X509_free(publicRoot);
}

TEST(ServerTLSTest, RefusesMissingOrBadKeyPair) {
  test::TempDir tmp;
  test::TestPKI pki;
  const auto a = pki.server();
  const auto b = pki.server();
  test::writeTextFile(tmp.file("a.crt"), a.certificatePem);
  test::writeTextFile(tmp.file("b.key"), b.privateKeyPem);
  auto empty = NewServerTLSConfig(" ", tmp.file("b.key"), "");
  EXPECT_EQ(empty.error().message(), "both TLS certificate and private key are required");
  auto mismatch = NewServerTLSConfig(tmp.file("a.crt"), tmp.file("b.key"), "");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message().rfind("load TLS server certificate: ", 0), 0u);
}

TEST(DeviceRoleTest, OrganizationalUnitTable) {
  struct Case {
    std::vector<std::string> ous;
    bool verified;
    std::optional<std::string> role;
  };
  const Case cases[] = {
      {{"node", "node"}, true, "node"},
      {{"ops", "controller"}, true, "controller"},
      {{"node", "server"}, true, std::nullopt},
      {{"Node"}, true, std::nullopt},
      {{}, true, std::nullopt},
      {{"node"}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    PeerInfo peer{true, true, c.verified, c.ous};
    EXPECT_EQ(VerifiedDeviceRole(peer), c.role);
  }
  EXPECT_FALSE(HasVerifiedClientCertificate(PeerInfo{}));
  EXPECT_FALSE(VerifiedDeviceRole(PeerInfo{false, false, false, {"node"}}));
}

// A loopback HTTPS server that answers with the client's device role.
class TLSServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto cert = pki_.issue("manager", {"server"}, {"manager.korvo.test"});
    auto tls = ServerTLS::fromPem(cert.certificatePem, cert.privateKeyPem, pki_.caPem());
    ASSERT_TRUE(tls.has_value()) << tls.error().message();
    server_ = HttpServer::create(
        io_.executor(),
        [](ServerExchange& ex) -> net::Task<void> {
          co_await ex.reply(200, VerifiedDeviceRole(ex.peer()).value_or("none"));
        },
        *tls);
    ASSERT_TRUE(server_->listen("127.0.0.1", 0).has_value());
    server_->start();
    test::writeTextFile(tmp_.file("ca.pem"), pki_.caPem());
  }
  void TearDown() override { server_->stop(); }

  Result<HttpResponse> get(const std::string& serverName, ClientCertificateLoader loader) {
    auto client = NewHTTPClient(tmp_.file("ca.pem"), serverName, std::move(loader), 10s);
    if (!client) return fail(client.error());
    HttpRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(server_->port()) + "/whoami";
    return (*client)->sendBlocking(Context::background(), req);
  }

  test::TempDir tmp_;
  test::TestPKI pki_;
  test::IoThread io_;
  std::shared_ptr<HttpServer> server_;
};

TEST_F(TLSServerTest, ServerNameOverrideIsUsedForVerification) {
  auto ok = get("manager.korvo.test", nullptr);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  // The certificate does not name 127.0.0.1, the URL's host.
  auto refused = get("", nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("certificate"), std::string::npos)
      << refused.error().message();
}

TEST_F(TLSServerTest, LoaderDecidesTheClientCertificate) {
  auto none = get("manager.korvo.test", [] {
    return Result<std::optional<identity::DeviceCertificate>>(std::nullopt);
  });
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(none->body, "none");

  auto failing = get("manager.korvo.test", []() -> Result<std::optional<identity::DeviceCertificate>> {
    return fail("device certificate unavailable");
  });
  ASSERT_FALSE(failing.has_value());
  EXPECT_NE(failing.error().message().find("device certificate unavailable"), std::string::npos)
      << failing.error().message();

  for (const char* role : {"node", "controller"}) {
    const auto device = pki_.issue("kvi-test", {role});
    auto cert = identity::DeviceTLSCertificate(device.certificatePem, device.devicePrivateKey);
    ASSERT_TRUE(cert.has_value());
    auto presented = get("manager.korvo.test", [cert = *cert] {
      return Result<std::optional<identity::DeviceCertificate>>(cert);
    });
    ASSERT_TRUE(presented.has_value()) << presented.error().message();
    EXPECT_EQ(presented->body, role);
  }
}

TEST_F(TLSServerTest, CertificateFromAnotherCAFailsTheHandshake) {
  test::TestPKI other("Other CA");
  const auto device = other.issue("kvi-test", {"node"});
  auto cert = identity::DeviceTLSCertificate(device.certificatePem, device.devicePrivateKey);
  ASSERT_TRUE(cert.has_value());
  auto r = get("manager.korvo.test", [cert = *cert] {
    return Result<std::optional<identity::DeviceCertificate>>(cert);
  });
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace korvo::transport
