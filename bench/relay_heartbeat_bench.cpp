// Relayed HTTP heartbeats over mutual TLS to the parent: how many new
// connections (full and resumed handshakes) the parent accepts per
// heartbeat, and the relay's CPU time per heartbeat, at a steady rate.
//
//   relay_heartbeat_bench BIN_DIR [NODES] [ROUNDS] [WORKERS]
//
// BIN_DIR holds korvo-cluster-host (a Release build). The parent is an HTTPS
// server in this process that asks for and verifies the relay's client
// certificate; downstream the heartbeats come over plain HTTP, as in the
// launcher's shape. Every address is on loopback.
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_child.h"
#include "bench_tls.h"
#include "transport/http_client.h"
#include "transport/http_server.h"
#include "transport/io_runtime.h"

namespace {

using namespace korvo;
using bench::cpuSeconds;
using Clock = std::chrono::steady_clock;

// The parent: counts the connections it accepted and how each began.
class Parent {
 public:
  Parent(transport::IoRuntime& io, std::shared_ptr<const transport::ServerTLS> tls)
      : io_(io), tls_(std::move(tls)) {
    listen(0);
  }
  ~Parent() { server_->stop(); }
  // Closes every connection and listens again on the same port, with the
  // same ticket keys: the relay's next exchanges need new connections.
  void restart() {
    const std::uint16_t port = server_->port();
    server_->stop();
    listen(port);
  }
  std::uint16_t port() const { return server_->port(); }
  struct Counts {
    std::size_t full = 0, resumed = 0, unverified = 0;
  };
  // Handshakes completed and resumed, as the TLS context counts them (a
  // client's address may come again over thousands of connections).
  Counts counts() {
    Counts c;
    const long good = SSL_CTX_sess_accept_good(tls_->context());
    const long hits = SSL_CTX_sess_hits(tls_->context());
    c.resumed = static_cast<std::size_t>(hits);
    c.full = static_cast<std::size_t>(good - hits);
    c.unverified = unverified_;
    return c;
  }

 private:
  net::Task<void> handle(transport::ServerExchange& ex) {
    if (!transport::HasVerifiedClientCertificate(ex.peer())) ++unverified_;
    const std::string path = ex.path();
    if (path == "/api/v1/clusters") {
      co_await ex.reply(200, R"([{"id":"bench","path":"/bench"}])", "application/json");
    } else if (path == "/api/v1/agent/enroll") {
      const std::string id = "node-" + std::to_string(++enrolled_);
      co_await ex.reply(200, R"({"node":{"id":")" + id + R"("},"assignment_epoch":1,)" +
                                 R"("connection_token":"tok-)" + id + R"("})",
                        "application/json");
    } else {
      co_await ex.reply(200, R"({"ok":true})", "application/json");
    }
  }

  void listen(std::uint16_t port) {
    // The stopped server closes its listener on its loop, a little later.
    for (int i = 0; i < 1000; ++i) {
      server_ = transport::HttpServer::create(
          io_.executor(), [this](transport::ServerExchange& ex) { return handle(ex); }, tls_);
      if (server_->listen("127.0.0.1", port)) {
        server_->start();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::exit(1);
  }

  transport::IoRuntime& io_;
  std::shared_ptr<transport::HttpServer> server_;
  std::shared_ptr<const transport::ServerTLS> tls_;
  std::atomic<int> enrolled_ = 0;
  std::atomic<std::size_t> unverified_ = 0;
};

// `count` requests over `workers` coroutines on one loop; failures counted.
std::size_t run(std::size_t count, std::size_t workers,
                const std::function<net::Task<bool>(std::size_t)>& op) {
  boost::asio::io_context io;
  std::size_t next = 0, failed = 0;
  for (std::size_t w = 0; w < workers; ++w) {
    boost::asio::co_spawn(
        io,
        [&]() -> net::Task<void> {
          while (next < count) {
            const std::size_t i = next++;
            if (!co_await op(i)) ++failed;
          }
        },
        boost::asio::detached);
  }
  io.run();
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: relay_heartbeat_bench BIN_DIR [NODES] [ROUNDS] [WORKERS]\n");
    return 2;
  }
  const std::string bin = argv[1];
  const std::size_t nodes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 500;
  const std::size_t rounds = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10;
  const std::size_t workers = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 8;
  const auto dir =
      std::filesystem::temp_directory_path() / ("relay-hb-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  if (!bench::serverCertificate(dir)) return 1;
  // The relay shows the parent the same certificate the parent serves with
  // (one CA for both).
  auto tls = transport::ServerTLS::create((dir / "cert.pem").string(), (dir / "key.pem").string(),
                                          (dir / "ca.pem").string());
  if (!tls) {
    std::fprintf(stderr, "%s\n", tls.error().message().c_str());
    return 1;
  }
  transport::IoRuntime io;
  Parent parent(io, *tls);
  bench::Child relay(
      bin + "/korvo-cluster-host",
      {"--listen", "127.0.0.1:0", "--allow-non-root", "--upstream",
       "https://127.0.0.1:" + std::to_string(parent.port()), "--upstream-tls-ca",
       (dir / "ca.pem").string(), "--upstream-tls-cert", (dir / "cert.pem").string(),
       "--upstream-tls-key", (dir / "key.pem").string(), "--require-upstream-mtls",
       "--scope-cluster", "bench", "--state", (dir / "relay" / "host-relay.json").string()},
      (dir / "relay.log").string());
  const std::string relayURL =
      "http://" + relay.waitForAttr("korvo-cluster-host listening", "bound");

  const transport::HttpClient client(nullptr, std::chrono::seconds(15));
  const auto post = [&](std::string path, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers)
      -> net::Task<bool> {
    // A named request: g++ 12 destroys a braced temporary in a co_await's
    // arguments twice.
    transport::HttpRequest req{"POST", relayURL + path, std::move(headers), std::move(body)};
    auto r = co_await client.send(Context::background(), std::move(req));
    co_return r && r->status == 200 && r->body.find("offline") == std::string::npos;
  };
  const std::size_t enrollFailed = run(nodes, workers, [&](std::size_t) {
    return post("/api/v1/agent/enroll", R"({"cluster_id":"bench"})", {});
  });
  const auto before = parent.counts();
  const double cpuBefore = cpuSeconds(relay.pid);
  const auto started = Clock::now();
  const std::size_t beats = nodes * rounds;
  const std::size_t beatFailed = run(beats, workers, [&](std::size_t i) {
    const std::string id = "node-" + std::to_string(i % nodes + 1);
    return post("/api/v1/agent/heartbeat", R"({"node_id":")" + id + R"("})",
                {{"Authorization", "Bearer tok-" + id}});
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpu = cpuSeconds(relay.pid) - cpuBefore;
  const auto after = parent.counts();

  const std::size_t full = after.full - before.full, resumed = after.resumed - before.resumed;
  std::printf("nodes %zu, heartbeats %zu, %zu in flight, %.0f/s; failed: %zu enrollments, "
              "%zu heartbeats\n",
              nodes, beats, workers, static_cast<double>(beats) / seconds, enrollFailed,
              beatFailed);
  std::printf("new parent connections during the heartbeats: %zu (%zu full, %zu resumed "
              "handshakes), %.3f per heartbeat; requests without a verified client certificate: %zu\n",
              full + resumed, full, resumed,
              static_cast<double>(full + resumed) / static_cast<double>(beats),
              after.unverified);
  std::printf("relay CPU per relayed heartbeat: %.0f us\n",
              cpu * 1e6 / static_cast<double>(beats));

  // The parent drops every connection before each round: the relay's next
  // exchanges find their kept connections closed and open new ones,
  // resuming the sessions it holds tickets for.
  constexpr std::size_t kRestarts = 5;
  const auto beforeRestarts = parent.counts();
  std::size_t restartFailed = 0;
  for (std::size_t r = 0; r < kRestarts; ++r) {
    parent.restart();
    restartFailed += run(nodes, workers, [&](std::size_t i) {
      const std::string id = "node-" + std::to_string(i % nodes + 1);
      return post("/api/v1/agent/heartbeat", R"({"node_id":")" + id + R"("})",
                  {{"Authorization", "Bearer tok-" + id}});
    });
  }
  const auto afterRestarts = parent.counts();
  std::printf("after %zu parent restarts (%zu heartbeats, %zu failed): %zu full and %zu resumed "
              "handshakes\n",
              kRestarts, kRestarts * nodes, restartFailed, afterRestarts.full - beforeRestarts.full,
              afterRestarts.resumed - beforeRestarts.resumed);
  relay.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
