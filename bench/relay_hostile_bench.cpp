// korvo-cluster-host under heavy and hostile nodes, against a parent of the
// benchmark's own (a child process of this program):
//   - 1,000 bystander sessions each send a ping every 100 ms that the
//     parent echoes, and 50 of their nodes a relayed HTTP heartbeat every
//     100 ms; their round trips are the figure of merit;
//   - meanwhile one node sends 24 MiB durable events the parent never
//     acknowledges (its outbox fills; refused sessions reconnect), the
//     parent floods another node with 512 KiB desired-state messages of
//     distinct generations, and 50 connects with a wrong token are made to
//     the large node, one after another;
//   - the relay's resident memory is sampled against the bytes its node
//     files hold.
// The round trips of a quiet phase before the load are the baseline.
//
//   relay_hostile_bench BIN_DIR [SECONDS] [EVENTS] [LOAD]
//
// LOAD is "all" (the default), "large" or "flood", for one of the two loads
// alone.
// EVENTS bounds the large node's events (8 by default), so that a relay
// without an outbox budget keeps to a known size. Every address is on
// loopback.
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/files.h"
#include "base/process.h"
#include "bench_child.h"
#include "relay/relay_events.h"
#include "transport/http_client.h"
#include "transport/http_server.h"
#include "transport/io_runtime.h"
#include "transport/url.h"
#include "transport/websocket.h"

namespace {

using namespace korvo;
using bench::Child;
using Clock = std::chrono::steady_clock;
namespace asio = net::asio;

constexpr const char* kLargeNode = "n-1";
constexpr const char* kDesiredNode = "n-2";
constexpr std::size_t kBystanders = 1000;

// ---- The parent: enrollments, sessions, acknowledgements (not for the
// large node), echoes of pings, and a desired-state flood on request. ----

// Run by several threads (each connection on a strand of its own), so that
// a 24 MiB event the parent reads delays no echo of a ping.
int runParent() {
  raiseOpenFileLimit();
  asio::io_context io;
  std::mutex mu;  // guards enrolled and sessions
  std::int64_t enrolled = 0;
  std::map<std::string, std::shared_ptr<transport::WebSocket>> sessions;
  auto handler = [&](transport::ServerExchange& ex) -> net::Task<void> {
    const std::string path = ex.path();
    if (path == "/api/v1/agent/enroll") {
      const std::string n = [&] {
        std::lock_guard lock(mu);
        return std::to_string(++enrolled);
      }();
      co_await ex.reply(200,
                        R"({"node":{"id":"n-)" + n + R"("},"connection_token":"token-)" + n +
                            R"(-0123456789abcdef","assignment_epoch":1})",
                        "application/json");
      co_return;
    }
    if (path == "/api/v1/agent/heartbeat") {
      co_await ex.reply(200, R"({"ok":true})", "application/json");
      co_return;
    }
    if (path == "/flood") {
      const std::string node = transport::queryValue(ex.rawQuery(), "node");
      const int count = std::stoi(transport::queryValue(ex.rawQuery(), "count"));
      const std::size_t size = std::stoul(transport::queryValue(ex.rawQuery(), "size"));
      std::shared_ptr<transport::WebSocket> ws;
      {
        std::lock_guard lock(mu);
        if (auto it = sessions.find(node); it != sessions.end()) ws = it->second;
      }
      if (!ws) {
        co_await ex.reply(404, "no session");
        co_return;
      }
      co_await ex.reply(200, "flooding");
      // On the session's own strand: its reader runs there.
      asio::co_spawn(
          ws->executor(),
          [](std::shared_ptr<transport::WebSocket> to, int n,
             std::size_t bytes) -> net::Task<void> {
            for (int g = 1; g <= n; ++g) {
              std::string m =
                  R"({"type":"desired.config","config":{"instance_id":"i1","generation":)" +
                  std::to_string(g) + R"(},"pad":")" + std::string(bytes, 'd') + "\"}";
              if (!co_await to->write(std::move(m), false)) break;
            }
          }(ws, count, size),
          asio::detached);
      co_return;
    }
    const std::string node = transport::queryValue(ex.rawQuery(), "node_id");
    auto accepted = co_await ex.acceptWebSocket("", 32u << 20);
    if (!accepted) co_return;
    std::shared_ptr<transport::WebSocket> ws = std::move(*accepted);
    {
      std::lock_guard lock(mu);
      sessions[node] = ws;
    }
    for (;;) {
      auto m = co_await ws->read();
      if (!m) break;
      if (const std::string id = relay::relayEventID(m->data); !id.empty()) {
        if (node == kLargeNode) continue;
        std::string ack = R"({"event_id":")" + id + R"(","type":"event.ack"})";
        if (!co_await ws->write(std::move(ack), false)) break;
      } else if (m->data.find("bench.ping") != std::string::npos) {
        if (!co_await ws->write(std::move(m->data), false)) break;
      }
    }
    std::lock_guard lock(mu);
    if (sessions[node] == ws) sessions.erase(node);
  };
  auto server = transport::HttpServer::create(io.get_executor(), handler);
  auto bound = server->listen("127.0.0.1", 0);
  if (!bound) return 1;
  std::printf("parent listening port=%u\n", bound->port());
  std::fflush(stdout);
  server->start();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  return 0;
}

// ---- The generator. ----

struct Node {
  std::string id, token;
};

net::Task<transport::WebSocketDialResult> dialNode(const std::string& base, const Node& node,
                                                   const std::string& token) {
  transport::WebSocketDialOptions options;
  options.dial.proxy = transport::ProxySettings{};
  options.headers = {{"Authorization", "Bearer " + token}};
  options.readLimit = 32u << 20;
  co_return co_await transport::dialWebSocket(
      Context::background(),
      base + "/api/v1/agent/connect?node_id=" + node.id + "&assignment_epoch=1", options);
}

// Round trips in microseconds, from every bystander, and of the HTTP
// heartbeats some of them send besides.
struct RoundTrips {
  std::mutex mu;
  std::vector<double> quiet, loaded, beatsQuiet, beatsLoaded;
  std::atomic<bool> loadedPhase = false;
  std::atomic<bool> stop = false;
  std::atomic<std::int64_t> failures = 0;
  void add(double us) {
    std::lock_guard lock(mu);
    (loadedPhase ? loaded : quiet).push_back(us);
  }
  void addBeat(double us) {
    std::lock_guard lock(mu);
    (loadedPhase ? beatsLoaded : beatsQuiet).push_back(us);
  }
};

// A relayed HTTP heartbeat every 100 ms: it needs the node's record.
net::Task<void> heartbeater(std::string base, Node node, RoundTrips* rt, int offsetMs) {
  const transport::HttpClient client(nullptr, std::chrono::seconds(10));
  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto next = Clock::now() + std::chrono::milliseconds(offsetMs);
  while (!rt->stop) {
    tick.expires_at(next);
    co_await tick.async_wait(asio::use_awaitable);
    next += std::chrono::milliseconds(100);
    transport::HttpRequest req;
    req.method = "POST";
    req.url = base + "/api/v1/agent/heartbeat";
    req.headers = {{"Authorization", "Bearer " + node.token}, {"Content-Type", "application/json"}};
    req.body = R"({"node_id":")" + node.id + R"("})";
    const auto sent = Clock::now();
    auto r = co_await client.send(Context::background(), std::move(req));
    if (!r || r->status != 200) {
      ++rt->failures;
      continue;
    }
    rt->addBeat(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
}

net::Task<void> bystander(std::string base, Node node, RoundTrips* rt, int offsetMs) {
  auto d = co_await dialNode(base, node, node.token);
  if (!d.socket) {
    ++rt->failures;
    co_return;
  }
  auto ws = std::move(d.socket);
  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto next = Clock::now() + std::chrono::milliseconds(offsetMs);
  for (std::int64_t seq = 0; !rt->stop; ++seq) {
    tick.expires_at(next);
    co_await tick.async_wait(asio::use_awaitable);
    next += std::chrono::milliseconds(100);
    const auto sent = Clock::now();
    std::string ping = R"({"type":"bench.ping","seq":)" + std::to_string(seq) + "}";
    if (!co_await ws->write(std::move(ping), false)) break;
    auto echo = co_await ws->read();
    if (!echo) break;
    rt->add(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  if (!rt->stop) ++rt->failures;
  ws->abort();
}

// The large node: new 24 MiB durable events, one after another; a refused
// session is opened again half a second later.
net::Task<void> largeNode(std::string base, Node node, int events, std::atomic<bool>* stop,
                          std::atomic<int>* refusals) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::unique_ptr<transport::WebSocket> ws;
  for (int k = 0; k < events && !*stop;) {
    if (!ws) {
      auto d = co_await dialNode(base, node, node.token);
      ws = std::move(d.socket);
      if (!ws) {
        pause.expires_after(std::chrono::milliseconds(500));
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [](transport::WebSocket* s) -> net::Task<void> {
            while (co_await s->read()) {
            }
          }(ws.get()),
          asio::detached);
    }
    std::string event = R"({"type":"command.result","event_id":"evt-large-)" + std::to_string(k) +
                        R"(","pad":")" + std::string((24u << 20) - 80, 'e') + "\"}";
    ++k;
    if (!co_await ws->write(std::move(event), false)) {
      ++*refusals;
      ws->abort();
      ws.reset();
      pause.expires_after(std::chrono::milliseconds(500));
      co_await pause.async_wait(asio::use_awaitable);
    }
    // The relay ends a refused session; the next write then fails.
    pause.expires_after(std::chrono::milliseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (ws) ws->abort();
}

net::Task<void> drainNode(std::string base, Node node, std::atomic<std::int64_t>* received,
                          std::atomic<bool>* stop) {
  auto d = co_await dialNode(base, node, node.token);
  if (!d.socket) co_return;
  auto ws = std::move(d.socket);
  while (!*stop) {
    auto m = co_await ws->read();
    if (!m) break;
    *received += static_cast<std::int64_t>(m->data.size());
  }
  ws->abort();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// What the relay holds in its queues, by its metrics; a relay without those
// figures is measured by its node files (which lag what memory holds).
std::size_t storedBytes(const std::string& metricsURL, const std::filesystem::path& dir) {
  static const transport::HttpClient client(nullptr, std::chrono::seconds(5));
  transport::HttpRequest req;
  req.url = metricsURL + "/metrics";
  if (auto r = client.sendBlocking(Context::background(), req); r && r->status == 200) {
    std::size_t total = 0;
    int found = 0;
    for (const char* name : {"\nkorvo_relay_outbox_bytes ", "\nkorvo_relay_desired_cache_bytes "}) {
      const auto at = r->body.find(name);
      if (at == std::string::npos) continue;
      total += std::stoull(r->body.substr(at + std::strlen(name)));
      ++found;
    }
    if (found == 2) return total;
  }
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".json") n += e.file_size(ec);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--parent") return runParent();
  if (argc < 2) {
    std::fprintf(stderr, "usage: relay_hostile_bench BIN_DIR [SECONDS] [EVENTS] [LOAD]\n");
    return 2;
  }
  raiseOpenFileLimit();
  const std::string bin = argv[1];
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  const int events = argc > 3 ? std::atoi(argv[3]) : 8;
  const std::string load = argc > 4 ? argv[4] : "all";
  const auto dir = std::filesystem::temp_directory_path() /
                   ("relay-hostile-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  Child parent(std::filesystem::read_symlink("/proc/self/exe").string(), {"--parent"},
               (dir / "parent.log").string());
  const int parentPort = std::stoi(parent.waitForAttr("parent listening", "port"));
  const std::string parentURL = "http://127.0.0.1:" + std::to_string(parentPort);
  Child relay(bin + "/korvo-cluster-host",
              {"--listen", "127.0.0.1:0", "--allow-non-root", "--upstream", parentURL,
               "--scope-cluster", "bench", "--state", (dir / "relay" / "host-relay.json").string(),
               "--metrics-listen", "127.0.0.1:0"},
              (dir / "relay.log").string());
  const std::string base = "http://" + relay.waitForAttr("korvo-cluster-host listening", "bound");
  const auto nodeDir = dir / "relay" / "host-relay.json.d";
  const std::string metricsURL = "http://" + relay.waitForAttr("metrics listening", "bound");

  // Enrolled in order: n-1 is the large node, n-2 the flooded one.
  std::vector<Node> nodes;
  {
    const transport::HttpClient client(nullptr, std::chrono::seconds(30));
    for (std::size_t i = 0; i < kBystanders + 2; ++i) {
      transport::HttpRequest req;
      req.method = "POST";
      req.url = base + "/api/v1/agent/enroll";
      req.headers = {{"Content-Type", "application/json"}};
      req.body = R"({"cluster_id":"bench"})";
      auto r = client.sendBlocking(Context::background(), req);
      if (!r || r->status != 200) {
        std::fprintf(stderr, "enrollment failed\n");
        return 1;
      }
      const std::string n = std::to_string(i + 1);
      nodes.push_back({"n-" + n, "token-" + n + "-0123456789abcdef"});
    }
  }

  // The bystanders on four loops, each load on one of its own, so that the
  // generator's own work on a 24 MiB message delays no bystander here.
  transport::EventLoops bystanderLoops(4), loadLoops(2);
  RoundTrips rt;
  for (std::size_t i = 0; i < kBystanders; ++i) {
    asio::co_spawn(bystanderLoops.executor(i % bystanderLoops.size()),
                   bystander(base, nodes[i + 2], &rt, static_cast<int>(i % 100)), asio::detached);
  }
  for (std::size_t i = 0; i < 50; ++i) {
    asio::co_spawn(bystanderLoops.executor(i % bystanderLoops.size()),
                   heartbeater(base, nodes[i + 2], &rt, static_cast<int>(i * 2)), asio::detached);
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double rssQuiet = relay.rssMiB();
  rt.loadedPhase = true;

  std::atomic<bool> stopLoad = false;
  std::atomic<int> refusals = 0;
  std::atomic<std::int64_t> desiredReceived = 0;
  if (load != "flood") {
    asio::co_spawn(loadLoops.executor(0), largeNode(base, nodes[0], events, &stopLoad, &refusals),
                   asio::detached);
  }
  asio::co_spawn(loadLoops.executor(1), drainNode(base, nodes[1], &desiredReceived, &stopLoad),
                 asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (load != "large") {
    const transport::HttpClient client(nullptr, std::chrono::seconds(10));
    transport::HttpRequest req;
    req.url = parentURL + "/flood?node=" + std::string(kDesiredNode) + "&count=300&size=524288";
    (void)client.sendBlocking(Context::background(), req);
  }

  // Wrong-token connects to the large node, once its outbox holds events.
  std::vector<double> wrongMs;
  double rssBeforeWrong = 0, rssAfterWrong = 0;
  double worstOverStored = -1e9, rssMax = 0;
  std::size_t storedAtMax = 0;
  const auto sample = [&] {
    const double rss = relay.rssMiB();
    const std::size_t stored = storedBytes(metricsURL, nodeDir);
    rssMax = std::max(rssMax, rss);
    if (rss - stored / 1048576.0 > worstOverStored) {
      worstOverStored = rss - stored / 1048576.0;
      storedAtMax = stored;
    }
  };
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  bool wrongDone = false;
  while (Clock::now() < end) {
    sample();
    if (!wrongDone && Clock::now() > end - std::chrono::seconds(seconds / 2)) {
      wrongDone = true;
      rssBeforeWrong = relay.rssMiB();
      asio::io_context io;
      for (int i = 0; i < 50; ++i) {
        const auto started = Clock::now();
        auto d = [&] {
          std::optional<transport::WebSocketDialResult> out;
          asio::co_spawn(
              io,
              [&]() -> net::Task<void> {
                out = co_await dialNode(base, nodes[0], "token-1-0123456789abcdeX");
              },
              asio::detached);
          io.restart();
          io.run();
          return std::move(*out);
        }();
        wrongMs.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        if (!d.refused || d.refused->status != 401)
          std::fprintf(stderr, "wrong token not refused\n");
      }
      rssAfterWrong = relay.rssMiB();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  stopLoad = true;
  rt.stop = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::lock_guard lock(rt.mu);
  std::printf("bystanders: %zu sessions, %ld lost\n", kBystanders, rt.failures.load());
  std::printf("round trip quiet  (%zu): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", rt.quiet.size(),
              percentile(rt.quiet, 0.5) / 1000, percentile(rt.quiet, 0.99) / 1000,
              percentile(rt.quiet, 1.0) / 1000);
  std::printf("round trip loaded (%zu): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", rt.loaded.size(),
              percentile(rt.loaded, 0.5) / 1000, percentile(rt.loaded, 0.99) / 1000,
              percentile(rt.loaded, 1.0) / 1000);
  std::printf("heartbeats quiet  (%zu): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              rt.beatsQuiet.size(), percentile(rt.beatsQuiet, 0.5) / 1000,
              percentile(rt.beatsQuiet, 0.99) / 1000, percentile(rt.beatsQuiet, 1.0) / 1000);
  std::printf("heartbeats loaded (%zu): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              rt.beatsLoaded.size(), percentile(rt.beatsLoaded, 0.5) / 1000,
              percentile(rt.beatsLoaded, 0.99) / 1000, percentile(rt.beatsLoaded, 1.0) / 1000);
  std::printf("large node: %d refused writes; desired flood: %.1f MiB received by the node\n",
              refusals.load(), desiredReceived / 1048576.0);
  std::printf(
      "relay RSS: quiet %.1f MiB, max %.1f MiB; worst RSS - stored %.1f MiB (stored %.1f MiB "
      "then); stored now %.1f MiB\n",
      rssQuiet, rssMax, worstOverStored, storedAtMax / 1048576.0,
      storedBytes(metricsURL, nodeDir) / 1048576.0);
  std::printf("wrong-token connects: p50 %.2f ms, max %.2f ms; relay RSS %.1f -> %.1f MiB\n",
              percentile(wrongMs, 0.5), percentile(wrongMs, 1.0), rssBeforeWrong, rssAfterWrong);
  std::filesystem::remove_all(dir);
  return 0;
}
