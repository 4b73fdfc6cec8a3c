// korvo-cluster-host as a process with --upstream-dial-rate: new control
// connections to the parent are spread out, the rest is not held.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/io_thread.h"
#include "support/relay_host.h"
#include "transport/http_client.h"
#include "transport/http_server.h"
#include "transport/websocket.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A parent that enrolls node-1, node-2, ... and keeps every control
// connection open, noting when each arrived.
class CountingParent {
 public:
  explicit CountingParent(test::IoThread& io) {
    server_ = transport::HttpServer::create(io.executor(), [this](transport::ServerExchange& ex) {
      return handle(ex);
    });
    EXPECT_TRUE(server_->listen("127.0.0.1", 0).has_value());
    server_->start();
  }
  ~CountingParent() { server_->stop(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::vector<Clock::time_point> upgrades() {
    std::lock_guard lock(mu_);
    return upgrades_;
  }

 private:
  net::Task<void> handle(transport::ServerExchange& ex) {
    const std::string path = ex.path();
    if (path == "/api/v1/clusters") {
      co_await ex.reply(200, R"([{"id":"root","path":"/r"}])", "application/json");
    } else if (path == "/api/v1/agent/enroll") {
      const std::string id = "node-" + std::to_string(++enrolled_);
      co_await ex.reply(200, R"({"node":{"id":")" + id + R"("},"assignment_epoch":1,)" +
                                 R"("connection_token":"tok-)" + id + R"("})",
                        "application/json");
    } else if (path == "/api/v1/agent/heartbeat") {
      co_await ex.reply(200, R"({"ok":true})", "application/json");
    } else if (path == "/api/v1/agent/connect") {
      auto ws = co_await ex.acceptWebSocket("", 1 << 20);
      if (!ws) co_return;
      {
        std::lock_guard lock(mu_);
        upgrades_.push_back(Clock::now());
      }
      while ((co_await (*ws)->read()).has_value()) {
      }
    } else {
      co_await ex.reply(404, "404 page not found\n");
    }
  }

  std::shared_ptr<transport::HttpServer> server_;
  std::atomic<int> enrolled_ = 0;
  std::mutex mu_;
  std::vector<Clock::time_point> upgrades_;
};

TEST(RelayDialRateTest, ParentConnectionsAreSpreadOut) {
  constexpr int kNodes = 6;
  test::IoThread io;
  CountingParent parent(io);
  test::RelayHost relay(
      {"--upstream", parent.url(), "--scope-cluster", "root", "--upstream-dial-rate", "2"});
  ASSERT_TRUE(relay.started());
  transport::HttpClient client(nullptr, 20s, transport::refuseRedirects, transport::ProxySettings{});
  const auto post = [&](const std::string& path, const std::string& body,
                        std::vector<std::pair<std::string, std::string>> headers) {
    return io.run(client.send(Context::background(),
                              transport::HttpRequest{"POST", relay.url() + path, std::move(headers), body}));
  };
  for (int i = 1; i <= kNodes; ++i) {
    auto r = post("/api/v1/agent/enroll", R"({"cluster_id":"root"})", {});
    ASSERT_TRUE(r.has_value() && r->status == 200) << (r ? r->body : r.error().message());
  }
  // Every node connects at once.
  std::vector<std::unique_ptr<transport::WebSocket>> nodes(kNodes);
  std::vector<std::jthread> dials;
  for (int i = 0; i < kNodes; ++i) {
    dials.emplace_back([&, i] {
      const std::string id = "node-" + std::to_string(i + 1);
      transport::WebSocketDialOptions options;
      options.dial.proxy = transport::ProxySettings{};
      options.headers = {{"Authorization", "Bearer tok-" + id}};
      auto d = io.run(transport::dialWebSocket(
          Context::background(),
          relay.url() + "/api/v1/agent/connect?node_id=" + id + "&assignment_epoch=1", options));
      nodes[static_cast<std::size_t>(i)] = std::move(d.socket);
    });
  }
  dials.clear();
  for (const auto& n : nodes) ASSERT_NE(n, nullptr);
  // A heartbeat is not held behind the sessions' turns.
  auto beat = post("/api/v1/agent/heartbeat", R"({"node_id":"node-1"})",
                   {{"Authorization", "Bearer tok-node-1"}});
  ASSERT_TRUE(beat.has_value());
  EXPECT_EQ(beat->body, R"({"ok":true})");

  const auto until = Clock::now() + 30s;
  while (parent.upgrades().size() < static_cast<std::size_t>(kNodes) && Clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  const auto seen = parent.upgrades();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kNodes)) << relay.log();
  // Two a second: six connections take at least two and a half seconds
  // from the first to the last (two is the loose bound).
  EXPECT_GE(seen.back() - seen.front(), 2s);
  // Only the dial times above are under test; a close the relay beat us to
  // changes nothing.
  for (auto& n : nodes) (void)io.run(n->close(1000, ""));
}

}  // namespace
}  // namespace korvo
