// korvo-cluster-host as a process: a downstream request whose client goes
// away takes its exchange with the parent with it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <thread>

#include "support/io_thread.h"
#include "support/relay_host.h"
#include "transport/http_server.h"
#include "transport/url.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A parent that answers topology reads at once and holds every other
// request until the connection it came on is closed (then answers an
// enrollment the relay would store), noting what it saw.
class HoldingParent {
 public:
  explicit HoldingParent(test::IoThread& io) {
    server_ = transport::HttpServer::create(io.executor(), [this](transport::ServerExchange& ex) {
      return handle(ex);
    });
    EXPECT_TRUE(server_->listen("127.0.0.1", 0).has_value());
    server_->start();
  }
  ~HoldingParent() { server_->stop(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::atomic<int> held = 0;
  std::atomic<int> closedByRelay = 0;
  bool holdTopology = false;

 private:
  net::Task<void> handle(transport::ServerExchange& ex) {
    const std::string path = ex.path();
    if (path == "/api/v1/clusters" && !holdTopology) {
      co_await ex.reply(200, R"([{"id":"root","path":"/r"}])", "application/json");
      co_return;
    }
    const Context gone = Context::background().child();
    ex.cancelWhenClientGone(gone);
    ++held;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 3000 && !gone.done(); ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(net::kNoThrow);
    }
    if (gone.done()) ++closedByRelay;
    co_await ex.reply(200,
                      R"({"node":{"id":"node-1"},"assignment_epoch":3,"connection_token":"tok"})",
                      "application/json");
  }

  std::shared_ptr<transport::HttpServer> server_;
};

// Sends a request's bytes to the relay and leaves the connection open.
int sendRaw(const std::string& relayURL, const std::string& request) {
  auto url = transport::parseURL(relayURL);
  if (!url) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(url->port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(RelayClientGoneTest, ParentExchangeEndsWithTheClient) {
  struct Case {
    std::string name;
    bool holdTopology;
    std::string request;
  };
  const std::string enroll = R"({"cluster_id":"root"})";
  const Case cases[] = {
      {"enrollment", false,
       "POST /api/v1/agent/enroll HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n"
       "Content-Length: " + std::to_string(enroll.size()) + "\r\n\r\n" + enroll},
      {"topology read", true, "GET /api/v1/clusters HTTP/1.1\r\nHost: relay\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::IoThread io;
    HoldingParent parent(io);
    parent.holdTopology = c.holdTopology;
    test::RelayHost relay({"--upstream", parent.url(), "--scope-cluster", "root"});
    ASSERT_TRUE(relay.started());
    const int fd = sendRaw(relay.url(), c.request);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitFor([&] { return parent.held.load() == 1; }));
    ::close(fd);
    // The relay gives up its exchange, and the parent sees its connection
    // go: well before the relay's own limit of 15 s on an enrollment's
    // exchange would have closed it (a topology read has none).
    EXPECT_TRUE(waitFor([&] { return parent.closedByRelay.load() == 1; }, 10s));
    const std::string nodes = relay.stateDir() + "/host-relay.json.d";
    EXPECT_TRUE(!std::filesystem::exists(nodes) || std::filesystem::is_empty(nodes));
  }
}

}  // namespace
}  // namespace korvo
