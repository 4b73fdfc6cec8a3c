// Enrollments and heartbeats per second through korvo-cluster-host against
// the same load sent to korvo-dev-manager directly, in the same run, and
// the relay's resident memory idle and with its nodes enrolled.
//
//   relay_bench BIN_DIR [NODES] [WORKERS]
//
// BIN_DIR holds korvo-dev-manager and korvo-cluster-host (a Release build).
// Every address is on loopback.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/config.h"
#include "agent/control/enrollment.h"
#include "agent/control/state.h"
#include "base/files.h"
#include "bench_child.h"
#include "transport/http_client.h"

namespace {

using namespace korvo;
using Clock = std::chrono::steady_clock;
using bench::Child;

struct Node {
  agent::AgentState state;
};

// Runs `count` operations over `workers` coroutines on one event loop;
// returns operations per second.
double run(std::size_t count, std::size_t workers,
           const std::function<net::Task<bool>(std::size_t)>& op) {
  boost::asio::io_context io;
  std::size_t next = 0, failed = 0;
  const auto start = Clock::now();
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
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) std::fprintf(stderr, "%zu of %zu operations failed\n", failed, count);
  return static_cast<double>(count) / seconds;
}

agent::Config configFor(const std::string& url) {
  agent::Config c;
  c.Manager = url;
  c.ClusterID = "bench";
  c.Role = "node";
  c.Hostname = "bench-host";
  c.EnrollmentToken = "dev-token";
  c.KorvoAPI = "127.0.0.1:8000";
  return c;
}

// Enrolls every node at `url`; returns enrollments per second.
double enrollAll(const std::string& url, std::vector<Node>& nodes, std::size_t workers) {
  const agent::Config config = configFor(url);
  const agent::ControlEndpoint endpoint{"", url, ""};
  const agent::Clock clock = agent::realClock();
  return run(nodes.size(), workers, [&](std::size_t i) -> net::Task<bool> {
    auto enrolled =
        co_await agent::enrollAt(Context::background(), endpoint, config, nodes[i].state, clock);
    if (!enrolled) co_return false;
    nodes[i].state = std::move(*enrolled);
    co_return true;
  });
}

// One heartbeat per node, `rounds` times, at `url`.
double heartbeatAll(const std::string& url, const std::vector<Node>& nodes, std::size_t rounds,
                    std::size_t workers) {
  const transport::HttpClient client(nullptr, std::chrono::seconds(15));
  return run(nodes.size() * rounds, workers, [&](std::size_t i) -> net::Task<bool> {
    const auto& s = nodes[i % nodes.size()].state;
    transport::HttpRequest req;
    req.method = "POST";
    req.url = url + "/api/v1/agent/heartbeat";
    req.headers = {{"Authorization", "Bearer " + s.ConnectionToken},
                   {"X-Node-ID", s.NodeID},
                   {"Content-Type", "application/json"}};
    req.body = R"({"node_id":")" + s.NodeID + R"("})";
    auto r = co_await client.send(Context::background(), std::move(req));
    co_return r && r->status == 200;
  });
}

std::vector<Node> freshNodes(std::size_t n) {
  std::vector<Node> nodes(n);
  for (auto& node : nodes) {
    auto s = agent::ensureDeviceIdentity(agent::AgentState{});
    if (!s) std::exit(1);
    node.state = std::move(*s);
  }
  return nodes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: relay_bench BIN_DIR [NODES] [WORKERS]\n");
    return 2;
  }
  const std::string bin = argv[1];
  const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  const std::size_t workers = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 16;
  const auto dir = std::filesystem::temp_directory_path() / ("relay-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  // One simulator for each path, so that neither pays for the other's
  // nodes (the simulator rewrites its whole state file per enrollment).
  Child manager = bench::devManager(bin, dir, "manager");
  const std::string managerURL = manager.waitForAttr("dev manager listening", "url");
  Child parent = bench::devManager(bin, dir, "parent");
  const std::string parentURL = parent.waitForAttr("dev manager listening", "url");
  Child relay(bin + "/korvo-cluster-host",
              {"--listen", "127.0.0.1:0", "--allow-non-root", "--upstream", parentURL,
               "--scope-cluster", "bench", "--state", (dir / "relay" / "host-relay.json").string()},
              (dir / "relay.log").string());
  const std::string relayURL = "http://" + relay.waitForAttr("korvo-cluster-host listening", "bound");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double idleRSS = relay.rssMiB();

  // Separate devices for the two paths, so neither re-enrolls the other's.
  auto direct = freshNodes(count);
  auto relayed = freshNodes(count);
  const double enrollDirect = enrollAll(managerURL, direct, workers);
  const double enrollRelayed = enrollAll(relayURL, relayed, workers);
  const double beatDirect = heartbeatAll(managerURL, direct, 5, workers);
  const double beatRelayed = heartbeatAll(relayURL, relayed, 5, workers);
  const double loadedRSS = relay.rssMiB();
  const double managerRSS = parent.rssMiB();

  std::printf("nodes %zu, workers %zu\n", count, workers);
  std::printf("%-22s %12s %12s %8s\n", "", "direct/s", "relayed/s", "ratio");
  std::printf("%-22s %12.0f %12.0f %8.2f\n", "enrollments", enrollDirect, enrollRelayed,
              enrollRelayed / enrollDirect);
  std::printf("%-22s %12.0f %12.0f %8.2f\n", "heartbeats", beatDirect, beatRelayed,
              beatRelayed / beatDirect);
  std::printf("relay RSS idle %.1f MiB, with %zu nodes %.1f MiB; dev manager with the same "
              "nodes %.1f MiB (ratio %.2f)\n",
              idleRSS, count, loadedRSS, managerRSS, loadedRSS / managerRSS);
  std::filesystem::remove_all(dir);
  return 0;
}
