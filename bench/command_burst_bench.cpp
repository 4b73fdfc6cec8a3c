// A burst of `terminal.run` commands of `true`, all sent at once to one
// korvo-agent through korvo-dev-manager (both child processes, loopback):
// commands a second from the first sent to the last result acknowledged
// (the agent's finished count reaches the burst and its journal is empty),
// the agent's peak threads meanwhile, and, in a second burst of the same
// size with strace attached to the agent counting only fsync and
// fdatasync, the flushes per command.
//
//   command_burst_bench BIN_DIR[:BIN_DIR...] [COUNT] [ROUNDS]
//
// Each BIN_DIR holds the programs of a build to measure; several are
// measured one after the other in the same run, with a summary at the end.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_child.h"
#include "bench_loop.h"
#include "transport/http_client.h"
#include "transport/io_runtime.h"

namespace {

using namespace korvo;
using bench::Child;
using Clock = std::chrono::steady_clock;
namespace asio = net::asio;

using bench::io;
using bench::runOnLoop;

const transport::HttpClient& client() {
  static const transport::HttpClient c(nullptr, std::chrono::seconds(60),
                                       transport::followRedirects, transport::ProxySettings{});
  return c;
}

std::string get(const std::string& url) {
  return runOnLoop([](std::string u) -> net::Task<std::string> {
    transport::HttpRequest req;
    req.method = "GET";
    req.url = std::move(u);
    auto r = co_await client().send(Context::background(), std::move(req));
    co_return r ? r->body : std::string();
  }(url));
}

// The sum of a metric's samples (every label set) in the agent's metrics.
double metric(const std::string& text, const std::string& name) {
  double sum = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) != 0) continue;
    const char next = line.size() > name.size() ? line[name.size()] : '\0';
    if (next != ' ' && next != '{') continue;
    sum += std::atof(line.c_str() + line.rfind(' ') + 1);
  }
  return sum;
}

int threadsOf(pid_t pid) {
  return static_cast<int>(bench::procValue("/proc/" + std::to_string(pid) + "/status", "Threads:"));
}

// Posts `count` commands to the Manager's send endpoint, all at once; how
// many it queued.
int sendAll(const std::string& sendURL, int first, int count) {
  return runOnLoop([](std::string url, int from, int n) -> net::Task<int> {
    const auto executor = co_await asio::this_coro::executor;
    int done = 0, ok = 0;
    asio::steady_timer all(executor, asio::steady_timer::time_point::max());
    for (int i = 0; i < n; ++i) {
      transport::HttpRequest req;
      req.method = "POST";
      req.url = url;
      req.headers = {{"Content-Type", "application/json"}};
      req.body = R"({"type":"command","command":{"id":"burst-)" + std::to_string(from + i) +
                 R"(","node_id":"n","action":"terminal.run","payload":{"command":"true"}}})";
      asio::co_spawn(
          executor,
          [](transport::HttpRequest r, int* finished, int* good, int total,
             asio::steady_timer* signal) -> net::Task<void> {
            auto answer = co_await client().send(Context::background(), std::move(r));
            if (answer && answer->status == 200) ++*good;
            if (++*finished == total) signal->cancel();
          }(std::move(req), &done, &ok, n, &all),
          asio::detached);
    }
    (void)co_await all.async_wait(net::kNoThrow);
    co_return ok;
  }(sendURL, first, count));
}

struct Round {
  double seconds = 0;
  int peakThreads = 0;
  bool complete = false;
  double finished = 0;  // the agent's finished commands at the end, all bursts
};

// One burst: from the first send until the agent has finished every
// command so far and its journal holds nothing unacknowledged.
Round burst(const std::string& sendURL, const std::string& metricsURL, pid_t agent, int first,
            int count) {
  const double target = first + count;
  std::atomic<int> peak = 0;
  std::atomic<bool> sampling = true;
  std::jthread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), threadsOf(agent));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Round r;
  const auto started = Clock::now();
  if (sendAll(sendURL, first, count) != count) {
    std::fprintf(stderr, "the Manager did not queue every command\n");
  }
  // A stuck agent ends the round unfinished instead of hanging the run.
  const auto limit = started + std::chrono::seconds(120);
  while (Clock::now() < limit) {
    const std::string text = get(metricsURL);
    r.finished = metric(text, "korvo_agent_commands_finished_total");
    if (r.finished >= target && metric(text, "korvo_agent_journal_pending_events") == 0) {
      r.complete = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  sampling = false;
  sampler.join();
  r.peakThreads = peak;
  return r;
}

// The calls strace counted in its summary (its "calls" column).
long stracedCalls(const std::string& summary, const std::string& syscall) {
  std::ifstream in(summary);
  const std::regex row(R"(^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$)");
  long calls = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row) && m[2] == syscall) calls += std::atol(m[1].str().c_str());
  }
  return calls;
}

// What one build gave.
struct Figures {
  std::vector<double> rates;  // commands a second, one per round
  double flushesPerCommand = 0;
  int peakThreads = 0;
  bool finished = false;
};

Figures measure(const std::string& bin, int count, int rounds, const std::filesystem::path& dir) {
  Figures f;
  std::filesystem::create_directories(dir);
  Child manager = bench::devManager(bin, dir, "manager");
  const std::string managerURL = manager.waitForAttr("dev manager listening", "url");
  const std::string admin = manager.waitForAttr("dev manager listening", "admin");
  Child agent(bin + "/korvo-agent",
              {"--allow-non-root", "--manager", managerURL, "--token", "dev-token", "--state",
               (dir / "agent" / "agent.json").string(), "--heartbeat", "10s", "--metrics-listen",
               "127.0.0.1:0"},
              (dir / "agent.log").string());
  const std::string node = agent.waitForAttr("agent connected", "node_id");
  const std::string metricsURL =
      "http://" + agent.waitForAttr("metrics listening", "bound") + "/metrics";
  const std::string sendURL = admin + "/nodes/" + node + "/send";
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::printf("%d terminal.run commands of true sent at once (%s)\n", count, bin.c_str());
  std::printf("%-8s %10s %12s %13s\n", "round", "seconds", "commands/s", "peak threads");
  int sent = 0;
  for (int round = 1; round <= rounds; ++round) {
    const Round r = burst(sendURL, metricsURL, agent.pid, sent, count);
    std::printf("%-8d %10.3f %12.0f %13d%s\n", round, r.seconds, count / r.seconds, r.peakThreads,
                r.complete ? "" : "  (unfinished)");
    f.peakThreads = std::max(f.peakThreads, r.peakThreads);
    if (!r.complete) {
      std::printf("the agent finished %.0f of %d commands in %.0f s; stopping\n", r.finished - sent,
                  count, r.seconds);
      ::kill(agent.pid, SIGKILL);  // a stuck agent may not end on SIGTERM
      return f;
    }
    f.rates.push_back(count / r.seconds);
    sent += count;
  }

  // The flushes of one more burst, counted by strace on every thread of
  // the agent (and the children it starts), stopping only at those calls.
  const std::string summary = (dir / "strace.txt").string();
  Child tracer("/usr/bin/strace",
               {"-qq", "-f", "-c", "-e", "trace=fsync,fdatasync", "-o", summary, "-p",
                std::to_string(agent.pid)},
               (dir / "strace.log").string());
  std::this_thread::sleep_for(std::chrono::seconds(1));  // attached to every thread
  const Round traced = burst(sendURL, metricsURL, agent.pid, sent, count);
  ::kill(tracer.pid, SIGINT);
  int status = 0;
  ::waitpid(tracer.pid, &status, 0);
  tracer.pid = -1;
  const long fsyncs = stracedCalls(summary, "fsync");
  const long fdatasyncs = stracedCalls(summary, "fdatasync");
  std::printf("traced   %10.3f %12.0f %13d%s\n", traced.seconds, count / traced.seconds,
              traced.peakThreads, traced.complete ? "" : "  (unfinished)");
  std::printf("fsync %ld, fdatasync %ld: %.2f flushes per command\n\n", fsyncs, fdatasyncs,
              static_cast<double>(fsyncs + fdatasyncs) / count);
  f.flushesPerCommand = static_cast<double>(fsyncs + fdatasyncs) / count;
  f.finished = traced.complete;
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: command_burst_bench BIN_DIR[:BIN_DIR...] [COUNT] [ROUNDS]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> bins;
  for (std::string_view list = argv[1]; !list.empty();) {
    const auto colon = list.find(':');
    bins.emplace_back(list.substr(0, colon));
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("command-burst-bench-" + std::to_string(::getpid()));
  ::setenv("HOME", dir.c_str(), 1);

  // Each build with its own Manager simulator, one after the other in this
  // run, so that two builds meet the same machine at about the same time.
  std::vector<Figures> all;
  for (std::size_t i = 0; i < bins.size(); ++i) {
    all.push_back(measure(bins[i], count, rounds, dir / std::to_string(i)));
  }
  if (bins.size() > 1) {
    std::printf("%-40s %14s %18s %13s\n", "build", "median cmd/s", "flushes/command",
                "peak threads");
    for (std::size_t i = 0; i < bins.size(); ++i) {
      const Figures& f = all[i];
      std::printf("%-40s %14.0f %18.2f %13d%s\n", bins[i].c_str(), median(f.rates),
                  f.flushesPerCommand, f.peakThreads, f.finished ? "" : "  (unfinished)");
    }
  }
  std::filesystem::remove_all(dir);
  bool ok = true;
  for (const Figures& f : all) ok = ok && f.finished;
  return ok ? 0 : 1;
}
