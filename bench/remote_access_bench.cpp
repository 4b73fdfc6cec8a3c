// Remote access through korvo-dev-manager and korvo-agent, both child
// processes of this program, to the fake-korvo panel, all on loopback:
//   1. WebSocket tunnel throughput: 1 KiB and 64 KiB binary messages
//      echoed by the panel, through the Manager and the agent, against the
//      same echo dialled directly and through nginx proxying it (one
//      worker; the third path, when /usr/sbin/nginx or $NGINX is there);
//      64 messages in flight on every path; with the CPU time each process
//      on the way spends per message, the agent's against nginx's worker's;
//   2. shell keystroke echo: one byte typed into "stty raw -echo; exec cat"
//      and the time until it comes back, through the Manager and the
//      agent, against the same command on a pseudo-terminal of this
//      process (p50, p99);
//   3. bursts of 200 concurrent tunnel requests to a panel page that
//      answers after 500 ms: the agent's threads and resident memory
//      before, at the peak of each burst and after it.
//
//   remote_access_bench BIN_DIR [PHASES]
//
// PHASES picks some of "throughput,echo,burst" (all by default); the
// environment variable WINDOW changes the number of messages in flight.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "bench_child.h"
#include "bench_loop.h"
#include "rootshell/rootshell.h"
#include "transport/http_client.h"
#include "transport/io_runtime.h"
#include "transport/url.h"
#include "transport/websocket.h"

namespace {

using namespace korvo;
using bench::Child;
using bench::cpuSeconds;
using Clock = std::chrono::steady_clock;
namespace asio = net::asio;

using bench::io;
using bench::runOnLoop;

std::unique_ptr<transport::WebSocket> dial(const std::string& url) {
  transport::WebSocketDialOptions options;
  options.dial.proxy = transport::ProxySettings{};
  auto dialed = runOnLoop(
      [](std::string u,
         transport::WebSocketDialOptions o) -> net::Task<Result<transport::WebSocketDialResult>> {
        co_return co_await transport::dialWebSocket(Context::background(), u, std::move(o));
      }(url, std::move(options)));
  if (!dialed || !dialed->socket) {
    std::fprintf(stderr, "cannot dial %s\n", url.c_str());
    std::exit(1);
  }
  return std::move(dialed->socket);
}

Result<transport::WsMessage> readOne(transport::WebSocket& ws) {
  return runOnLoop([](transport::WebSocket* w) -> net::Task<Result<transport::WsMessage>> {
    co_return co_await w->read();
  }(&ws));
}

// `count` messages of `size` bytes echoed, at most `window` in flight;
// messages per second.
net::Task<double> pump(transport::WebSocket* ws, std::size_t size, std::size_t count,
                       std::size_t window) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(executor, asio::steady_timer::time_point::max());
  std::size_t received = 0;
  bool failed = false;
  const auto started = Clock::now();
  asio::co_spawn(
      executor,
      [](transport::WebSocket* w, std::size_t total, std::size_t expected, std::size_t* got,
         bool* broken, asio::steady_timer* signal) -> net::Task<void> {
        while (*got < total) {
          auto m = co_await w->read();
          if (!m || m->data.size() != expected) {
            *broken = true;
            signal->cancel();
            co_return;
          }
          ++*got;
          signal->cancel();
        }
      }(ws, count, size, &received, &failed, &wake),
      asio::detached);
  const std::string payload(size, 'k');
  for (std::size_t sent = 0; sent < count && !failed; ++sent) {
    while (sent - received >= window && !failed) {
      wake.expires_at(asio::steady_timer::time_point::max());
      (void)co_await wake.async_wait(net::kNoThrow);
    }
    std::string copy = payload;
    if (!co_await ws->write(std::move(copy), true)) failed = true;
  }
  while (received < count && !failed) {
    wake.expires_at(asio::steady_timer::time_point::max());
    (void)co_await wake.async_wait(net::kNoThrow);
  }
  if (failed) co_return 0;
  co_return static_cast<double>(count) /
      std::chrono::duration<double>(Clock::now() - started).count();
}

const std::size_t kWindow =
    std::getenv("WINDOW") != nullptr ? std::strtoul(std::getenv("WINDOW"), nullptr, 10) : 64;

// ---- Keystroke echo ----

struct Latency {
  double p50 = 0, p99 = 0;
};

Latency summarize(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return {};
  return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

constexpr const char* kEchoCommand = "stty raw -echo; exec cat";
constexpr int kKeystrokes = 2000;

// Types one byte at a time through the Manager's shell endpoint, each after
// the echo of the one before.
Latency tunnelEcho(const std::string& admin, const std::string& node) {
  auto ws = dial("ws" + admin.substr(4) + "/nodes/" + node +
                 "/shell?rows=24&cols=80&command=" + transport::escapeQueryComponent(kEchoCommand));
  // Wait for the terminal to be raw: a probe comes back once cat runs.
  std::string seen;
  for (int i = 0; seen.find('!') == std::string::npos; ++i) {
    (void)runOnLoop(ws->write("!", true));
    auto m = readOne(*ws);
    if (!m) std::exit(1);
    seen += m->data;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> micros;
  for (int i = 0; i < kKeystrokes; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    const auto started = Clock::now();
    (void)runOnLoop(ws->write(std::string(1, key), true));
    for (;;) {
      auto m = readOne(*ws);
      if (!m) std::exit(1);
      if (m->data.find(key) != std::string::npos) break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  (void)runOnLoop(ws->close(1000, ""));
  return summarize(std::move(micros));
}

Latency localEcho() {
  return runOnLoop([]() -> net::Task<Latency> {
    const Context ctx = Context::background().child();
    auto shell = rootshell::start(co_await asio::this_coro::executor, ctx, kEchoCommand,
                                  rootshell::Size{24, 80});
    if (!shell) std::exit(1);
    std::string seen;
    while (seen.find('!') == std::string::npos) {
      (void)co_await (*shell)->write("!");
      auto out = co_await (*shell)->read(4096);
      if (!out) std::exit(1);
      seen += *out;
    }
    std::vector<double> micros;
    for (int i = 0; i < kKeystrokes; ++i) {
      const char key = static_cast<char>('a' + i % 26);
      const auto started = Clock::now();
      (void)co_await (*shell)->write(std::string(1, key));
      for (;;) {
        auto out = co_await (*shell)->read(4096);
        if (!out) std::exit(1);
        if (out->find(key) != std::string::npos) break;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
    (void)co_await (*shell)->close();
    ctx.cancel();
    co_return summarize(std::move(micros));
  }());
}

// ---- CPU per message ----

// The CPU time of the processes on a message's way, per message.
struct CpuMeter {
  std::vector<pid_t> pids;  // 0 for this process
  std::vector<double> start;
  explicit CpuMeter(std::vector<pid_t> p) : pids(std::move(p)) {
    for (pid_t pid : pids) start.push_back(cpuSeconds(pid));
  }
  std::vector<double> microsPer(std::size_t messages) const {
    std::vector<double> out;
    for (std::size_t i = 0; i < pids.size(); ++i) {
      out.push_back((cpuSeconds(pids[i]) - start[i]) * 1e6 / static_cast<double>(messages));
    }
    return out;
  }
};

// ---- nginx proxying the panel's echo ----

int freePort() {
  asio::io_context probe;
  asio::ip::tcp::acceptor a(probe, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// One worker, plain HTTP on loopback, WebSocket upgrades passed through to
// the panel.
std::string nginxConfig(const std::filesystem::path& dir, int port, const std::string& panel) {
  const std::string d = dir.string();
  return "worker_processes 1;\ndaemon off;\nmaster_process on;\nuser root;\npid " + d +
         "/nginx.pid;\nerror_log " + d +
         "/nginx-error.log;\nevents { worker_connections 1024; }\n" +
         "http {\n  access_log off;\n  client_body_temp_path " + d + ";\n  proxy_temp_path " + d +
         ";\n  fastcgi_temp_path " + d + ";\n  uwsgi_temp_path " + d + ";\n  scgi_temp_path " + d +
         ";\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
         ";\n    location / {\n      proxy_pass " + panel +
         ";\n      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n" +
         "      proxy_set_header Connection \"upgrade\";\n      proxy_read_timeout 3600s;\n" +
         "    }\n  }\n}\n";
}

// ---- Concurrent tunnel requests ----

struct Usage {
  int threads = 0;
  double rssMiB = 0;
};

Usage usageOf(pid_t pid) {
  Usage u;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atoi(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) u.rssMiB = std::atof(line.c_str() + 6) / 1024.0;
  }
  return u;
}

// Sends `count` tunnel requests at once; the number answered 200 by the
// panel, and the agent's peak threads and memory meanwhile.
std::pair<int, Usage> burst(const std::string& admin, const std::string& node,
                            const std::string& panel, int count, pid_t agent) {
  std::atomic<bool> running = true;
  Usage peak;
  std::jthread sampler([&] {
    while (running) {
      const Usage u = usageOf(agent);
      peak.threads = std::max(peak.threads, u.threads);
      peak.rssMiB = std::max(peak.rssMiB, u.rssMiB);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const int answered = runOnLoop(
      [](std::string url, std::string body,
         int n) -> net::Task<int> {
        const transport::HttpClient client(nullptr, std::chrono::seconds(60),
                                           transport::followRedirects, transport::ProxySettings{});
        const auto executor = co_await asio::this_coro::executor;
        int done = 0, ok = 0;
        asio::steady_timer all(executor, asio::steady_timer::time_point::max());
        for (int i = 0; i < n; ++i) {
          asio::co_spawn(
              executor,
              [](const transport::HttpClient* c, std::string u, std::string b, int* finished,
                 int* good, int total, asio::steady_timer* signal) -> net::Task<void> {
                transport::HttpRequest req;
                req.method = "POST";
                req.url = std::move(u);
                req.headers = {{"Content-Type", "application/json"}};
                req.body = std::move(b);
                auto r = co_await c->send(Context::background(), std::move(req));
                if (r && r->status == 200 &&
                    r->body.find("\"status_code\":200") != std::string::npos) {
                  ++*good;
                }
                if (++*finished == total) signal->cancel();
              }(&client, url, body, &done, &ok, n, &all),
              asio::detached);
        }
        (void)co_await all.async_wait(net::kNoThrow);
        co_return ok;
      }(admin + "/nodes/" + node + "/tunnel",
                R"({"target":")" + panel + R"(","method":"GET","path":"/slow/500"})", count));
  running = false;
  sampler.join();
  return {answered, peak};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: remote_access_bench BIN_DIR [PHASES]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string bin = argv[1];
  const std::string phases = argc > 2 ? argv[2] : "throughput,echo,burst";
  const auto wanted = [&](const char* phase) { return phases.find(phase) != std::string::npos; };
  const auto dir = std::filesystem::temp_directory_path() /
                   ("remote-access-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("HOME", dir.c_str(), 1);

  Child manager = bench::devManager(bin, dir, "manager");
  const std::string managerURL = manager.waitForAttr("dev manager listening", "url");
  const std::string admin = manager.waitForAttr("dev manager listening", "admin");
  std::ofstream(dir / "panel.conf") << "panel_port 0\n";
  Child panelProcess(bin + "/fake-korvo", {"--config", (dir / "panel.conf").string()},
                     (dir / "panel.log").string());
  const std::string panel = "http://" + panelProcess.waitForAttr("fake-korvo panel=", "panel");
  Child agent(bin + "/korvo-agent",
              {"--allow-non-root", "--manager", managerURL, "--token", "dev-token", "--state",
               (dir / "agent" / "agent.json").string(), "--heartbeat", "10s"},
              (dir / "agent.log").string());
  const std::string node = agent.waitForAttr("agent connected", "node_id");

  if (wanted("throughput")) {
    const char* nginxEnv = std::getenv("NGINX");
    const std::string nginxPath = nginxEnv != nullptr ? nginxEnv : "/usr/sbin/nginx";
    std::optional<Child> nginx;
    pid_t nginxWorker = -1;
    std::string nginxURL;
    if (std::filesystem::exists(nginxPath)) {
      const int port = freePort();
      std::ofstream(dir / "nginx.conf") << nginxConfig(dir, port, panel);
      nginx.emplace(
          nginxPath,
          std::vector<std::string>{"-c", (dir / "nginx.conf").string(), "-p", dir.string()},
          (dir / "nginx.log").string());
      for (int i = 0; i < 200 && nginxWorker <= 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto workers = bench::withChildren(nginx->pid);
        if (workers.size() > 1) nginxWorker = workers[1];
      }
      nginxURL = "ws://127.0.0.1:" + std::to_string(port) + "/echo";
    }
    std::printf("WebSocket echo, %zu messages in flight\n", kWindow);
    std::printf("%-10s %14s %14s %14s %8s %14s\n", "message", "direct msg/s", "tunnel msg/s",
                "nginx msg/s", "ratio", "tunnel MiB/s");
    std::vector<std::string> cpuRows, agentAgainstNginx;
    const std::vector<pid_t> onTheWay{0, manager.pid, agent.pid, panelProcess.pid, nginxWorker};
    const auto cpuRow = [&](const char* path, const char* size, const std::vector<double>& us) {
      char row[200];
      std::snprintf(row, sizeof row, "%-8s %-7s %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f", path,
                    size, us[0], us[1], us[2], us[3], us[4], us[0] + us[1] + us[2] + us[3] + us[4]);
      cpuRows.emplace_back(row);
    };
    // A warm-up, then the measured run with the CPU of every process.
    const auto measure = [&](const std::string& url, bool opening, std::size_t size,
                             std::size_t count, std::vector<double>& cpu) {
      auto ws = dial(url);
      if (opening && !readOne(*ws)) std::exit(1);  // the tunnel's opening report
      runOnLoop(pump(ws.get(), size, count / 10, kWindow));
      const CpuMeter meter(onTheWay);
      const double rate = runOnLoop(pump(ws.get(), size, count, kWindow));
      cpu = meter.microsPer(count);
      (void)runOnLoop(ws->close(1000, ""));
      return rate;
    };
    for (const auto& [size, count] : {std::pair<std::size_t, std::size_t>{1024, 200000},
                                      std::pair<std::size_t, std::size_t>{64 * 1024, 4000}}) {
      const char* label = size == 1024 ? "1 KiB" : "64 KiB";
      std::vector<double> directCpu, tunnelCpu, nginxCpu;
      const double directRate =
          measure("ws" + panel.substr(4) + "/echo", false, size, count, directCpu);
      cpuRow("direct", label, directCpu);
      const double tunnelRate =
          measure("ws" + admin.substr(4) + "/nodes/" + node +
                      "/websocket?target=" + transport::escapeQueryComponent(panel) + "&path=/echo",
                  true, size, count, tunnelCpu);
      cpuRow("tunnel", label, tunnelCpu);
      double nginxRate = 0;
      if (nginxWorker > 0) {
        nginxRate = measure(nginxURL, false, size, count, nginxCpu);
        cpuRow("nginx", label, nginxCpu);
        char line[160];
        std::snprintf(line, sizeof line,
                      "%-7s agent %8.1f us per tunnelled message, nginx %8.1f us "
                      "per proxied message: %.2f",
                      label, tunnelCpu[2], nginxCpu[4],
                      nginxCpu[4] > 0 ? tunnelCpu[2] / nginxCpu[4] : 0.0);
        agentAgainstNginx.emplace_back(line);
      }
      std::printf("%-10s %14.0f %14.0f %14.0f %8.2f %14.1f\n", label, directRate, tunnelRate,
                  nginxRate, tunnelRate / directRate,
                  tunnelRate * static_cast<double>(size) / (1 << 20));
    }
    std::printf("\nCPU per message echoed, µs (this process is the client)\n");
    std::printf("%-8s %-7s %10s %10s %10s %10s %10s %10s\n", "path", "message", "client", "Manager",
                "agent", "panel", "nginx", "all");
    for (const auto& row : cpuRows) std::printf("%s\n", row.c_str());
    if (!agentAgainstNginx.empty()) {
      std::printf("\nThe agent's CPU against nginx's worker's, same run\n");
      for (const auto& line : agentAgainstNginx) std::printf("%s\n", line.c_str());
    }
  }

  if (wanted("echo")) {
    const Latency local = localEcho();
    const Latency remote = tunnelEcho(admin, node);
    std::printf("\nkeystroke echo (%d keys)   p50 µs   p99 µs\n", kKeystrokes);
    std::printf("%-24s %8.0f %8.0f\n", "local pseudo-terminal", local.p50, local.p99);
    std::printf("%-24s %8.0f %8.0f\n", "through the tunnel", remote.p50, remote.p99);
  }

  if (wanted("burst")) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Usage before = usageOf(agent.pid);
    std::printf("\n200 concurrent tunnel requests (panel answers after 500 ms)\n");
    std::printf("%-8s %9s %9s %12s %12s %12s\n", "burst", "answered", "seconds", "peak threads",
                "peak RSS MiB", "after MiB");
    std::printf("%-8s %9s %9s %12d %12.1f %12s\n", "before", "", "", before.threads, before.rssMiB,
                "");
    for (int round = 1; round <= 5; ++round) {
      const auto started = Clock::now();
      const auto [answered, peak] = burst(admin, node, panel, 200, agent.pid);
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::printf("%-8d %9d %9.2f %12d %12.1f %12.1f\n", round, answered, seconds, peak.threads,
                  peak.rssMiB, usageOf(agent.pid).rssMiB);
    }
  }
  agent.stop();
  panelProcess.stop();
  manager.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
