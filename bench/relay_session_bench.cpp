// Control sessions through korvo-cluster-host under load, against a lean
// parent of the benchmark's own (a child process of this program):
//   1. N nodes enrolled through the relay, then N/2 and N sessions held,
//      with the relay's resident memory per session;
//   2. non-durable 1 KiB messages per second, relay against nginx
//      proxying the same WebSocket traffic to the same parent;
//   3. durable events per second (stored, sent, acknowledged) against a
//      plain write + fsync + rename + directory fsync loop of the same size;
//   4. the relay restarted under N sessions: time until all are bridged
//      again and the p99 handshake time;
//   5. N/2 and N sessions held over TLS, with the relay's memory per session.
//
//   relay_session_bench BIN_DIR [N] [NGINX]
//
// Every address is on loopback.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <mutex>
#include <random>

#include "base/files.h"
#include "base/process.h"
#include "bench_child.h"
#include "bench_tls.h"
#include "identity/ca.h"
#include "identity/certificate.h"
#include "identity/keys.h"
#include "relay/relay_events.h"
#include "transport/http_client.h"
#include "transport/http_server.h"
#include "transport/io_runtime.h"
#include "transport/websocket.h"

namespace {

using namespace korvo;
using bench::Child;
using Clock = std::chrono::steady_clock;
namespace asio = net::asio;

// ---- The lean parent: enrollments, sessions, acks, counters. ----

struct ParentCounters {
  std::int64_t sessions = 0;
  std::int64_t messages = 0;
  std::int64_t events = 0;
};

int runParent() {
  raiseOpenFileLimit();
  asio::io_context io;
  ParentCounters counters;
  std::int64_t enrolled = 0;
  auto handler = [&](transport::ServerExchange& ex) -> net::Task<void> {
    const std::string path = ex.path();
    if (path == "/api/v1/agent/enroll") {
      const std::string n = std::to_string(++enrolled);
      co_await ex.reply(200,
                        R"({"node":{"id":"bench-)" + n + R"("},"connection_token":"token-)" + n +
                            R"(-0123456789abcdef","assignment_epoch":1})",
                        "application/json");
      co_return;
    }
    if (path == "/stats") {
      co_await ex.reply(200, std::to_string(counters.sessions) + " " +
                                 std::to_string(counters.messages) + " " +
                                 std::to_string(counters.events));
      co_return;
    }
    auto ws = co_await ex.acceptWebSocket("", 24u << 20);
    if (!ws) co_return;
    ++counters.sessions;
    for (;;) {
      auto m = co_await (*ws)->read();
      if (!m) break;
      if (const std::string id = relay::relayEventID(m->data); !id.empty()) {
        ++counters.events;
        std::string ack = R"({"event_id":")" + id + R"(","type":"event.ack"})";
        if (!co_await (*ws)->write(std::move(ack), false)) break;
      } else {
        ++counters.messages;
      }
    }
    --counters.sessions;
  };
  auto server = transport::HttpServer::create(io.get_executor(), handler);
  auto bound = server->listen("127.0.0.1", 0);
  if (!bound) return 1;
  std::printf("parent listening port=%u\n", bound->port());
  std::fflush(stdout);
  server->start();
  io.run();
  return 0;
}

// ---- The generator. ----

struct Stats {
  std::int64_t sessions = 0, messages = 0, events = 0;
};

Stats parentStats(const std::string& parentURL) {
  const transport::HttpClient client(nullptr, std::chrono::seconds(10));
  transport::HttpRequest req;
  req.url = parentURL + "/stats";
  Stats s;
  if (auto r = client.sendBlocking(Context::background(), req); r && r->status == 200) {
    std::sscanf(r->body.c_str(), "%ld %ld %ld", &s.sessions, &s.messages, &s.events);
  }
  return s;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

struct Node {
  std::string id, token;
};

// A generator session: its socket, and how it reconnects.
struct Session {
  Node node;
  std::shared_ptr<transport::WebSocket> ws;
  double handshakeMs = 0;
};

class Generator {
 public:
  Generator() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Generator() {
    work_.reset();
    io_.stop();
  }

  // Runs `count` tasks, `parallel` at a time, and waits for them.
  void runAll(std::size_t count, std::size_t parallel,
              std::function<net::Task<void>(std::size_t)> task) {
    std::atomic<std::size_t> next = 0, done = 0;
    for (std::size_t w = 0; w < parallel; ++w) {
      asio::co_spawn(io_, worker(&next, &done, count, &task), asio::detached);
    }
    while (done < parallel) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  asio::io_context& io() { return io_; }

 private:
  static net::Task<void> worker(std::atomic<std::size_t>* next, std::atomic<std::size_t>* done,
                                std::size_t count,
                                std::function<net::Task<void>(std::size_t)>* task) {
    for (std::size_t i = (*next)++; i < count; i = (*next)++) co_await (*task)(i);
    ++*done;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::jthread thread_;
};

net::Task<bool> openSession(Session& s, const std::string& base,
                            std::shared_ptr<const transport::ClientTLS> tls = nullptr) {
  transport::WebSocketDialOptions options;
  options.dial.proxy = transport::ProxySettings{};
  options.dial.tls = std::move(tls);
  options.headers = {{"Authorization", "Bearer " + s.node.token}};
  options.readLimit = 24u << 20;
  const auto started = Clock::now();
  auto d = co_await transport::dialWebSocket(
      Context::background(), base + "/api/v1/agent/connect?node_id=" + s.node.id +
                                 "&assignment_epoch=1",
      options);
  if (!d.socket) co_return false;
  s.handshakeMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  s.ws = std::move(d.socket);
  co_return true;
}

// Reads (and counts) what arrives until the connection ends.
net::Task<void> drain(std::shared_ptr<transport::WebSocket> ws, std::atomic<std::int64_t>* acks) {
  for (;;) {
    auto m = co_await ws->read();
    if (!m) co_return;
    if (m->data.find("event.ack") != std::string::npos) ++*acks;
  }
}

double rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
  }
  return 0;
}

// Sends `perSession` 1 KiB messages on each of `sessions`; messages per
// second until the parent counted them all.
double forwardRate(Generator& gen, std::vector<Session>& sessions, std::size_t perSession,
                   const std::string& parentURL) {
  const std::int64_t before = parentStats(parentURL).messages;
  const std::string body(1024 - 40, 'x');
  const auto start = Clock::now();
  gen.runAll(sessions.size(), sessions.size(), [&](std::size_t i) -> net::Task<void> {
    for (std::size_t k = 0; k < perSession; ++k) {
      std::string m = R"({"type":"tunnel.response","data":")" + body + R"("})";
      if (!co_await sessions[i].ws->write(std::move(m), false)) co_return;
    }
  });
  const std::int64_t want = before + static_cast<std::int64_t>(sessions.size() * perSession);
  waitUntil([&] { return parentStats(parentURL).messages >= want; }, std::chrono::seconds(120));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(sessions.size() * perSession) / seconds;
}

// A durable replacement of a file of `size` bytes, `count` times; per second.
double fsyncLoopRate(const std::filesystem::path& dir, std::size_t size, int count) {
  const std::string data(size, 'x');
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!writeFileAtomic((dir / "baseline.json").string(), data, ".baseline-*")) return 0;
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

std::string nginxConfig(const std::filesystem::path& dir, int listenPort, int parentPort) {
  const std::string d = dir.string();
  return "worker_processes 2;\ndaemon off;\nmaster_process on;\nuser root;\npid " + d +
         "/nginx.pid;\nerror_log " + d + "/nginx-error.log;\nworker_rlimit_nofile 20000;\n"
         "events { worker_connections 10000; }\nhttp {\n  access_log off;\n"
         "  client_body_temp_path " + d + ";\n  proxy_temp_path " + d + ";\n"
         "  fastcgi_temp_path " + d + ";\n  uwsgi_temp_path " + d + ";\n  scgi_temp_path " + d +
         ";\n  server {\n    listen 127.0.0.1:" + std::to_string(listenPort) +
         ";\n    location / {\n      proxy_pass http://127.0.0.1:" + std::to_string(parentPort) +
         ";\n      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n"
         "      proxy_set_header Connection \"upgrade\";\n      proxy_read_timeout 3600s;\n"
         "    }\n  }\n}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--parent") return runParent();
  if (argc < 2) {
    std::fprintf(stderr, "usage: relay_session_bench BIN_DIR [N] [NGINX]\n");
    return 2;
  }
  raiseOpenFileLimit();
  const std::string bin = argv[1];
  const std::size_t n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 9500;
  const std::string nginx = argc > 3 ? argv[3] : "/usr/sbin/nginx";
  const auto dir =
      std::filesystem::temp_directory_path() / ("relay-session-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  Child parent(std::filesystem::read_symlink("/proc/self/exe").string(), {"--parent"},
               (dir / "parent.log").string());
  const int parentPort = std::stoi(parent.waitForAttr("parent listening", "port"));
  const std::string parentURL = "http://127.0.0.1:" + std::to_string(parentPort);
  const std::vector<std::string> relayArgs{"--allow-non-root", "--upstream", parentURL,
                                           "--scope-cluster", "bench", "--state",
                                           (dir / "relay" / "host-relay.json").string()};
  std::vector<std::string> args = relayArgs;
  args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
  auto relay = std::make_unique<Child>(bin + "/korvo-cluster-host", args, (dir / "relay.log").string());
  const std::string bound = relay->waitForAttr("korvo-cluster-host listening", "bound");
  const std::string relayURL = "http://" + bound;

  Generator gen;
  std::vector<Session> sessions(n);
  {
    const transport::HttpClient client(nullptr, std::chrono::seconds(30));
    const auto start = Clock::now();
    gen.runAll(n, 32, [&](std::size_t i) -> net::Task<void> {
      transport::HttpRequest req;
      req.method = "POST";
      req.url = relayURL + "/api/v1/agent/enroll";
      req.headers = {{"Content-Type", "application/json"}};
      req.body = R"({"cluster_id":"bench","hostname":"h)" + std::to_string(i) + R"("})";
      auto r = co_await client.send(Context::background(), std::move(req));
      if (!r || r->status != 200) co_return;
      const auto id = r->body.find("bench-");
      const auto token = r->body.find("token-");
      sessions[i].node.id = r->body.substr(id, r->body.find('"', id) - id);
      sessions[i].node.token = r->body.substr(token, r->body.find('"', token) - token);
    });
    std::printf("enrolled %zu nodes through the relay in %.1f s\n", n,
                std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::atomic<std::int64_t> acks = 0;
  std::shared_ptr<const transport::ClientTLS> tls;
  const auto openRange = [&](std::size_t from, std::size_t to, const std::string& base) {
    gen.runAll(to - from, 64, [&, from](std::size_t k) -> net::Task<void> {
      Session& s = sessions[from + k];
      for (int attempt = 0; attempt < 20 && !co_await openSession(s, base, tls); ++attempt) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
        co_await t.async_wait(asio::use_awaitable);
      }
      if (s.ws) asio::co_spawn(gen.io(), drain(s.ws, &acks), asio::detached);
    });
  };
  // Holds N/2 and then N sessions through the relay at `base`; prints its
  // resident memory per session.
  const auto holdAll = [&](const std::string& base, const char* label) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double before = rssKiB(relay->pid);
    double rss[2] = {0, 0};
    const std::size_t counts[2] = {n / 2, n};
    for (int step = 0; step < 2; ++step) {
      openRange(step == 0 ? 0 : n / 2, counts[step], base);
      waitUntil(
          [&] {
            return parentStats(parentURL).sessions >= static_cast<std::int64_t>(counts[step]);
          },
          std::chrono::seconds(180));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      rss[step] = rssKiB(relay->pid);
    }
    std::printf(
        "%s relay RSS: %.1f MiB before; %zu sessions %.1f MiB (%.1f KiB/session); %zu "
        "sessions %.1f MiB (%.1f KiB/session)\n",
        label, before / 1024, counts[0], rss[0] / 1024, (rss[0] - before) / counts[0], counts[1],
        rss[1] / 1024, (rss[1] - before) / counts[1]);
  };
  holdAll(relayURL, "plain");

  // Forwarding: 64 sessions, through the relay and through nginx.
  constexpr std::size_t kBusy = 64, kPerSession = 2000;
  std::vector<Session> busy(sessions.begin(), sessions.begin() + kBusy);
  const double relayRate = forwardRate(gen, busy, kPerSession, parentURL);
  double nginxRate = 0;
  if (std::filesystem::exists(nginx)) {
    // A port free at this moment, for nginx to take.
    int nginxPort = 0;
    {
      asio::io_context probe;
      asio::ip::tcp::acceptor a(probe, {asio::ip::make_address("127.0.0.1"), 0});
      nginxPort = a.local_endpoint().port();
    }
    writeFileAtomic((dir / "nginx.conf").string(), nginxConfig(dir, nginxPort, parentPort),
                    ".nginx-*");
    Child proxy(nginx, {"-c", (dir / "nginx.conf").string(), "-p", dir.string()},
                (dir / "nginx.log").string());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<Session> viaNginx(kBusy);
    for (std::size_t i = 0; i < kBusy; ++i) viaNginx[i].node = sessions[i].node;
    gen.runAll(kBusy, kBusy, [&](std::size_t i) -> net::Task<void> {
      if (co_await openSession(viaNginx[i], "http://127.0.0.1:" + std::to_string(nginxPort))) {
        asio::co_spawn(gen.io(), drain(viaNginx[i].ws, &acks), asio::detached);
      }
    });
    const bool allOpen = std::all_of(viaNginx.begin(), viaNginx.end(), [](auto& s) { return s.ws; });
    if (allOpen) nginxRate = forwardRate(gen, viaNginx, kPerSession, parentURL);
    for (auto& s : viaNginx) {
      if (s.ws) asio::post(gen.io(), [ws = s.ws] { ws->abort(); });
    }
  }
  std::printf("1 KiB messages/s: relay %.0f, nginx %.0f (ratio %.2f)\n", relayRate, nginxRate,
              nginxRate > 0 ? relayRate / nginxRate : 0.0);

  // Durable events: each of 64 sessions sends 100, each acknowledged.
  {
    constexpr std::size_t kEvents = 100;
    const std::int64_t before = acks;
    const auto start = Clock::now();
    gen.runAll(kBusy, kBusy, [&](std::size_t i) -> net::Task<void> {
      for (std::size_t k = 0; k < kEvents; ++k) {
        std::string m = R"({"type":"command.result","command_id":"c","event_id":"evt-)" +
                        std::to_string(i) + "-" + std::to_string(k) + R"(-bench","status":"ok"})";
        if (!co_await busy[i].ws->write(std::move(m), false)) co_return;
      }
    });
    waitUntil([&] { return acks - before >= static_cast<std::int64_t>(kBusy * kEvents); },
              std::chrono::seconds(120));
    const double rate =
        (acks - before) / std::chrono::duration<double>(Clock::now() - start).count();
    const auto nodeFile = dir / "relay" / "host-relay.json.d" / (busy[0].node.id + ".json");
    const std::size_t size = std::filesystem::file_size(nodeFile) + 100;
    const double baseline = fsyncLoopRate(dir, size, 500);
    std::printf("durable events/s through the relay %.0f (%zu sessions); one write+fsync+rename+"
                "dir-fsync loop of %zu bytes %.0f/s (ratio %.2f)\n",
                rate, kBusy, size, baseline, rate / baseline);
  }

  // Restart under load: every session reconnects on its own (after a
  // random spread of up to one second, as agents do).
  {
    relay.reset();
    waitUntil([&] { return parentStats(parentURL).sessions == 0; }, std::chrono::seconds(60));
    args = relayArgs;
    args.insert(args.begin(), {"--listen", bound});
    const auto start = Clock::now();
    relay = std::make_unique<Child>(bin + "/korvo-cluster-host", args,
                                    (dir / "relay-2.log").string());
    std::mt19937 rng(7);
    std::vector<int> spread(n);
    for (auto& s : spread) s = static_cast<int>(rng() % 1000);
    gen.runAll(n, 512, [&](std::size_t i) -> net::Task<void> {
      Session& s = sessions[i];
      s.ws.reset();
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(spread[i]));
      co_await t.async_wait(asio::use_awaitable);
      while (!co_await openSession(s, relayURL)) {
        t.expires_after(std::chrono::seconds(1));
        co_await t.async_wait(asio::use_awaitable);
      }
      asio::co_spawn(gen.io(), drain(s.ws, &acks), asio::detached);
    });
    waitUntil([&] { return parentStats(parentURL).sessions >= static_cast<std::int64_t>(n); },
              std::chrono::seconds(180));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> hs;
    for (auto& s : sessions) hs.push_back(s.handshakeMs);
    std::sort(hs.begin(), hs.end());
    std::printf("restart: %zu sessions bridged again in %.1f s; handshake p50 %.1f ms, p99 %.1f ms\n",
                n, seconds, hs[hs.size() / 2], hs[hs.size() * 99 / 100]);
  }
  const auto closeAll = [&] {
    for (auto& s : sessions) {
      if (s.ws) asio::post(gen.io(), [ws = s.ws] { ws->abort(); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    relay.reset();
    for (auto& s : sessions) s.ws.reset();
    waitUntil([&] { return parentStats(parentURL).sessions == 0; }, std::chrono::seconds(60));
  };
  closeAll();

  // The same sessions over TLS: the relay's memory per session.
  if (bench::serverCertificate(dir)) {
    args = relayArgs;
    args.insert(args.begin(), {"--listen", "127.0.0.1:0", "--tls-cert", (dir / "cert.pem").string(),
                               "--tls-key", (dir / "key.pem").string()});
    relay = std::make_unique<Child>(bin + "/korvo-cluster-host", args,
                                    (dir / "relay-tls.log").string());
    const std::string tlsURL =
        "https://" + relay->waitForAttr("korvo-cluster-host listening", "bound");
    tls = transport::ClientTLS::create((dir / "ca.pem").string(), "", {}).value_or(nullptr);
    holdAll(tlsURL, "TLS");
    closeAll();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
