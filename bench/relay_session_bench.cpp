// Control sessions through korvo-cluster-host under load, against a lean
// parent of the benchmark's own, and nginx proxying the same WebSocket
// traffic to the same parent in the same shape, in the same run. For each
// shape (plain both ways; mutual TLS to the parent with plain downstream;
// TLS both ways):
//   1. N/2 and N sessions held through the relay: its resident memory per
//      session, and its CPU per new session while the second half opens;
//   2. an idle fleet: every session sends one small message every 15 s
//      and the parent answers nothing: relay CPU per relayed message;
//   3. non-durable 1 KiB messages per second on 64 sessions (10,000 each);
//   4. (plain, mutual TLS) the relay killed under N sessions: time until
//      all are bridged again, and the parent's full and resumed handshakes;
//   5. the same sessions through nginx: its memory per proxied session
//      (proportional, master and workers), its CPU per new session and per
//      idle message, and its 1 KiB forwarding rate.
// Once, in the plain shape: durable events per second (stored, sent,
// acknowledged) against a plain write + fsync + rename + directory fsync
// loop of the same size.
//
//   relay_session_bench BIN_DIR [N] [NGINX] [SHAPES]
//
// SHAPES is a comma-separated list of plain, mtls and tls (all three by
// default); NGINX_WORKERS sets nginx's worker_processes (default auto, one
// per core, as the relay has one loop per core); NGINX_TLS_PROTOCOLS its
// protocols both ways (default "TLSv1.2 TLSv1.3", the relay's; nginx
// before 1.23.4 leaves TLS 1.3 out by default); IDLE_PERIOD_MS shortens
// the idle fleet's 15 s period for trial runs. Every address is on
// loopback.
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <random>

#include "base/files.h"
#include "bench_child.h"
#include "bench_tls.h"
#include "relay_session_peers.h"

namespace {

using namespace korvo;
using namespace korvo::bench;

struct Node {
  std::string id, token;
};

struct Session {
  Node node;
  std::shared_ptr<transport::WebSocket> ws;
  double handshakeMs = 0;
};

net::Task<bool> openSession(Session& s, const std::string& base,
                            std::shared_ptr<const transport::ClientTLS> tls) {
  transport::WebSocketDialOptions options;
  options.dial.proxy = transport::ProxySettings{};
  options.dial.tls = std::move(tls);
  options.headers = {{"Authorization", "Bearer " + s.node.token}};
  options.readLimit = 24u << 20;
  const auto started = Clock::now();
  auto d = co_await transport::dialWebSocket(
      Context::background(),
      base + "/api/v1/agent/connect?node_id=" + s.node.id + "&assignment_epoch=1", options);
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

net::Task<void> sleepTask(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(net::kNoThrow);
}

// A port free at this moment, for nginx to take.
int freePort() {
  asio::io_context probe;
  asio::ip::tcp::acceptor a(probe, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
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

// 1 KiB messages sent on each of the 64 busy sessions: enough for the
// phase to last a while on many cores.
constexpr std::size_t kPerBusySession = 10000;

// What one proxy (the relay or nginx) measured in one shape.
struct ProxyFigures {
  double kibPerSessionHalf = 0, kibPerSession = 0;
  double cpuMsPerNewSession = 0;
  double cpuUsPerIdleMessage = 0;
  double forwardRate = 0;
  std::int64_t rampHandshakes = 0, rampResumed = 0, rampX25519 = 0, rampP256 = 0, rampP384 = 0;
  std::int64_t rampTLS13 = 0;
};

class Bench {
 public:
  Bench(std::string bin, std::size_t n, std::string nginx, std::filesystem::path dir)
      : bin_(std::move(bin)), n_(n), nginx_(std::move(nginx)), dir_(std::move(dir)),
        gen_(4), sessions_(n) {}

  void run(const std::vector<Shape>& shapes);

 private:
  void startParent(Shape shape);
  void startRelay(Shape shape, const std::string& listen, const std::string& log);
  std::vector<std::string> relayArgs(Shape shape, const std::string& listen) const;
  void enroll();
  // Opens sessions [from, to) through `base`, each retried for a while.
  void openRange(std::vector<Session>& sessions, std::size_t from, std::size_t to,
                 const std::string& base);
  void closeAll(std::vector<Session>& sessions);
  // Holds N/2 and N sessions through the proxy whose processes `pids`
  // gives; fills the memory and ramp figures.
  void hold(std::vector<Session>& sessions, const std::string& base,
            const std::function<std::vector<pid_t>()>& pids, bool pss, ProxyFigures& out);
  double idleFleet(std::vector<Session>& sessions, const std::function<std::vector<pid_t>()>& pids);
  double forwardRate(std::vector<Session>& sessions, std::size_t count, std::size_t perSession);
  void durableEvents();
  void storm(Shape shape);
  ProxyFigures throughNginx(Shape shape);
  std::vector<pid_t> relayPids() const { return {relay_->pid}; }
  // A log file of its own for every process started: one that is read
  // for the process's address must never be an earlier one's.
  std::string logPath(const std::string& name) {
    return (dir_ / (name + "-" + std::to_string(++logs_) + ".log")).string();
  }

  const std::string bin_;
  const std::size_t n_;
  const std::string nginx_;
  const std::filesystem::path dir_;
  Generator gen_;
  std::vector<Session> sessions_;
  std::unique_ptr<Child> parent_, relay_;
  std::string parentURL_, statsURL_, relayURL_, relayBound_;
  std::shared_ptr<const transport::ClientTLS> downTLS_;  // the generator's, for TLS downstream
  std::atomic<std::int64_t> acks_ = 0;
  bool enrolled_ = false;
  int logs_ = 0;
};

void Bench::startParent(Shape shape) {
  parent_.reset();
  std::vector<std::string> args{"--parent"};
  if (shape != Shape::kPlain) args.push_back(dir_.string());
  parent_ = std::make_unique<Child>(std::filesystem::read_symlink("/proc/self/exe").string(), args,
                                    logPath("parent"));
  const std::string port = parent_->waitForAttr("parent listening", "port");
  statsURL_ = "http://127.0.0.1:" + parent_->waitForAttr("parent listening", "stats");
  parentURL_ = std::string(shape == Shape::kPlain ? "http" : "https") + "://127.0.0.1:" + port;
}

std::vector<std::string> Bench::relayArgs(Shape shape, const std::string& listen) const {
  const std::string d = dir_.string();
  std::vector<std::string> args{"--listen",       listen,  "--allow-non-root",
                                "--upstream",     parentURL_, "--scope-cluster",
                                "bench",          "--state", d + "/relay/host-relay.json"};
  if (shape != Shape::kPlain) {
    for (const char* a : {"--upstream-tls-ca", "ca.pem", "--upstream-tls-cert", "client.pem",
                          "--upstream-tls-key", "client-key.pem"}) {
      args.push_back(a[0] == '-' ? std::string(a) : d + "/" + a);
    }
    args.push_back("--require-upstream-mtls");
  }
  if (shape == Shape::kTLSBoth) {
    for (const char* a : {"--tls-cert", "cert.pem", "--tls-key", "key.pem"}) {
      args.push_back(a[0] == '-' ? std::string(a) : d + "/" + a);
    }
  }
  return args;
}

void Bench::startRelay(Shape shape, const std::string& listen, const std::string& log) {
  relay_ = std::make_unique<Child>(bin_ + "/korvo-cluster-host", relayArgs(shape, listen),
                                   logPath(log));
  relayBound_ = relay_->waitForAttr("korvo-cluster-host listening", "bound");
  relayURL_ = (shape == Shape::kTLSBoth ? "https://" : "http://") + relayBound_;
}

void Bench::enroll() {
  const transport::HttpClient client(downTLS_, std::chrono::seconds(30));
  const auto start = Clock::now();
  gen_.runAll(n_, 32, [&](std::size_t i) -> net::Task<void> {
    transport::HttpRequest req;
    req.method = "POST";
    req.url = relayURL_ + "/api/v1/agent/enroll";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = R"({"cluster_id":"bench","hostname":"h)" + std::to_string(i) + R"("})";
    auto r = co_await client.send(Context::background(), std::move(req));
    if (!r || r->status != 200) co_return;
    const auto id = r->body.find("bench-");
    const auto token = r->body.find("token-");
    sessions_[i].node.id = r->body.substr(id, r->body.find('"', id) - id);
    sessions_[i].node.token = r->body.substr(token, r->body.find('"', token) - token);
  });
  std::printf("enrolled %zu nodes through the relay in %.1f s\n", n_,
              std::chrono::duration<double>(Clock::now() - start).count());
  enrolled_ = true;
}

void Bench::openRange(std::vector<Session>& sessions, std::size_t from, std::size_t to,
                      const std::string& base) {
  gen_.runAll(to, 64, [&, from](std::size_t i) -> net::Task<void> {
    if (i < from) co_return;
    Session& s = sessions[i];
    for (int attempt = 0; attempt < 20 && !co_await openSession(s, base, downTLS_); ++attempt) {
      co_await sleepTask(std::chrono::milliseconds(500));
    }
    if (s.ws) asio::co_spawn(co_await asio::this_coro::executor, drain(s.ws, &acks_), asio::detached);
  });
}

void Bench::closeAll(std::vector<Session>& sessions) {
  for (auto& s : sessions) {
    if (s.ws) asio::post(s.ws->executor(), [ws = s.ws] { ws->abort(); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (auto& s : sessions) s.ws.reset();
}

// Memory is read once a ramp has settled: the relay gives back what the
// handshakes of a storm freed a second or two after it is over.
constexpr auto kSettle = std::chrono::seconds(3);

void Bench::hold(std::vector<Session>& sessions, const std::string& base,
                 const std::function<std::vector<pid_t>()>& pids, bool pss, ProxyFigures& out) {
  const auto memory = [&] { return pss ? pssKiB(pids()) : rssKiB(pids().front()); };
  const std::int64_t sessionsBefore = parentStats(statsURL_).sessions;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double before = memory();
  const std::size_t half = n_ / 2;
  openRange(sessions, 0, half, base);
  waitUntil([&] { return parentStats(statsURL_).sessions >= sessionsBefore + std::int64_t(half); },
            std::chrono::seconds(180));
  std::this_thread::sleep_for(kSettle);
  const double mid = memory();
  const Stats s0 = parentStats(statsURL_);
  const double cpu0 = cpuSeconds(pids());
  openRange(sessions, half, n_, base);
  waitUntil([&] { return parentStats(statsURL_).sessions >= sessionsBefore + std::int64_t(n_); },
            std::chrono::seconds(180));
  const double cpu1 = cpuSeconds(pids());
  const Stats s1 = parentStats(statsURL_);
  std::this_thread::sleep_for(kSettle);
  const double all = memory();
  out.kibPerSessionHalf = (mid - before) / double(half);
  out.kibPerSession = (all - before) / double(n_);
  out.cpuMsPerNewSession = (cpu1 - cpu0) * 1000 / double(n_ - half);
  out.rampHandshakes = s1.handshakes - s0.handshakes;
  out.rampResumed = s1.resumed - s0.resumed;
  out.rampX25519 = s1.x25519 - s0.x25519;
  out.rampP256 = s1.p256 - s0.p256;
  out.rampP384 = s1.p384 - s0.p384;
  out.rampTLS13 = s1.tls13 - s0.tls13;
  std::printf("  held: %.1f MiB before, %zu sessions %.1f KiB/session, %zu sessions %.1f "
              "KiB/session; %.2f ms CPU per new session (parent handshakes %ld, resumed %ld, "
              "X25519/P-256/P-384 %ld/%ld/%ld, TLS 1.3 %ld; %ld sessions with a client "
              "certificate)\n",
              before / 1024, half, out.kibPerSessionHalf, n_, out.kibPerSession,
              out.cpuMsPerNewSession, out.rampHandshakes, out.rampResumed, out.rampX25519,
              out.rampP256, out.rampP384, out.rampTLS13, s1.mutual);
}

// Every session sends one small message at its own phase of a 15 s period,
// twice; CPU of the proxy's processes per message the parent received.
double Bench::idleFleet(std::vector<Session>& sessions,
                        const std::function<std::vector<pid_t>()>& pids) {
  const char* periodEnv = std::getenv("IDLE_PERIOD_MS");  // for trial runs
  const auto kPeriod = std::chrono::milliseconds(periodEnv != nullptr ? std::atol(periodEnv) : 15000);
  const std::int64_t before = parentStats(statsURL_).messages;
  const double cpu0 = cpuSeconds(pids());
  const auto start = Clock::now();
  gen_.runAll(sessions.size(), sessions.size(), [&](std::size_t i) -> net::Task<void> {
    const auto phase = kPeriod * i / sessions.size();
    for (int k = 0; k < 2; ++k) {
      const auto due = start + phase + kPeriod * k;
      co_await sleepTask(std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()));
      if (!sessions[i].ws) co_return;
      std::string m = R"({"type":"tunnel.response","data":"idle"})";
      if (!co_await sessions[i].ws->write(std::move(m), false)) co_return;
    }
  });
  const std::int64_t want = before + 2 * std::int64_t(sessions.size());
  waitUntil([&] { return parentStats(statsURL_).messages >= want; }, std::chrono::seconds(30));
  const double cpu = cpuSeconds(pids()) - cpu0;
  const std::int64_t got = parentStats(statsURL_).messages - before;
  const double us = got > 0 ? cpu * 1e6 / double(got) : 0;
  std::printf("  idle fleet: %ld messages in %.1f s, %.2f s CPU, %.1f us per message\n", got,
              std::chrono::duration<double>(Clock::now() - start).count(), cpu, us);
  return us;
}

// Sends `perSession` 1 KiB messages on each of the first `count` sessions;
// messages per second until the parent counted them all.
double Bench::forwardRate(std::vector<Session>& sessions, std::size_t count,
                          std::size_t perSession) {
  const std::int64_t before = parentStats(statsURL_).messages;
  const std::string body(1024 - 40, 'x');
  const auto start = Clock::now();
  gen_.runAll(count, count, [&](std::size_t i) -> net::Task<void> {
    for (std::size_t k = 0; k < perSession && sessions[i].ws; ++k) {
      std::string m = R"({"type":"tunnel.response","data":")" + body + R"("})";
      if (!co_await sessions[i].ws->write(std::move(m), false)) co_return;
    }
  });
  const std::int64_t want = before + static_cast<std::int64_t>(count * perSession);
  waitUntil([&] { return parentStats(statsURL_).messages >= want; }, std::chrono::seconds(120));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(parentStats(statsURL_).messages - before) / seconds;
}

// Each of 64 sessions sends 100 durable events, each acknowledged.
void Bench::durableEvents() {
  constexpr std::size_t kBusy = 64, kEvents = 100;
  const std::int64_t before = acks_;
  const auto start = Clock::now();
  gen_.runAll(kBusy, kBusy, [&](std::size_t i) -> net::Task<void> {
    for (std::size_t k = 0; k < kEvents; ++k) {
      std::string m = R"({"type":"command.result","command_id":"c","event_id":"evt-)" +
                      std::to_string(i) + "-" + std::to_string(k) + R"(-bench","status":"ok"})";
      if (!co_await sessions_[i].ws->write(std::move(m), false)) co_return;
    }
  });
  waitUntil([&] { return acks_ - before >= static_cast<std::int64_t>(kBusy * kEvents); },
            std::chrono::seconds(120));
  const double rate = double(acks_ - before) / std::chrono::duration<double>(Clock::now() - start).count();
  const auto nodeFile = dir_ / "relay" / "host-relay.json.d" / (sessions_[0].node.id + ".json");
  const std::size_t size = std::filesystem::file_size(nodeFile) + 100;
  const double baseline = fsyncLoopRate(dir_, size, 500);
  std::printf("  durable events/s through the relay %.0f (%zu sessions); one write+fsync+rename+"
              "dir-fsync loop of %zu bytes %.0f/s (ratio %.2f)\n",
              rate, kBusy, size, baseline, rate / baseline);
}

// The relay killed under N sessions and started again on the same port;
// every session reconnects on its own after a random spread of up to one
// second, as agents do.
void Bench::storm(Shape shape) {
  ::kill(relay_->pid, SIGKILL);
  relay_->stop();
  waitUntil([&] { return parentStats(statsURL_).sessions == 0; }, std::chrono::seconds(60));
  const Stats s0 = parentStats(statsURL_);
  const auto start = Clock::now();
  startRelay(shape, relayBound_, "relay-restarted");
  // Start-up (reading the node files) ends with the listening line.
  const auto listening = Clock::now();
  const double cpu0 = cpuSeconds(relay_->pid);
  std::mt19937 rng(7);
  std::vector<int> spread(n_);
  for (auto& s : spread) s = static_cast<int>(rng() % 1000);
  // All at once, each after its own spread.
  gen_.runAll(n_, n_, [&](std::size_t i) -> net::Task<void> {
    Session& s = sessions_[i];
    s.ws.reset();
    co_await sleepTask(std::chrono::milliseconds(spread[i]));
    while (!co_await openSession(s, relayURL_, downTLS_)) co_await sleepTask(std::chrono::seconds(1));
    asio::co_spawn(co_await asio::this_coro::executor, drain(s.ws, &acks_), asio::detached);
  });
  waitUntil([&] { return parentStats(statsURL_).sessions >= std::int64_t(n_); },
            std::chrono::seconds(180));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double afterListening = std::chrono::duration<double>(Clock::now() - listening).count();
  const double cpu = cpuSeconds(relay_->pid) - cpu0;
  const Stats s1 = parentStats(statsURL_);
  std::vector<double> hs;
  for (auto& s : sessions_) hs.push_back(s.handshakeMs);
  std::sort(hs.begin(), hs.end());
  std::printf("  restart: %zu sessions bridged again in %.1f s (%.1f s after it listened); relay "
              "CPU %.2f s (%.2f ms per session); parent handshakes %ld, of them resumed %ld; "
              "downstream handshake p50 %.1f ms, p99 %.1f ms\n",
              n_, seconds, afterListening, cpu,
              cpu * 1000 / double(n_), s1.handshakes - s0.handshakes,
              s1.resumed - s0.resumed, hs[hs.size() / 2], hs[hs.size() * 99 / 100]);
}

ProxyFigures Bench::throughNginx(Shape shape) {
  ProxyFigures f;
  if (!std::filesystem::exists(nginx_)) return f;
  const char* workersEnv = std::getenv("NGINX_WORKERS");
  const std::string workers = workersEnv != nullptr ? workersEnv : "auto";
  const char* protocolsEnv = std::getenv("NGINX_TLS_PROTOCOLS");
  const std::string protocols = protocolsEnv != nullptr ? protocolsEnv : "TLSv1.2 TLSv1.3";
  const int port = freePort();
  const int parentPort = std::stoi(parentURL_.substr(parentURL_.rfind(':') + 1));
  if (auto written = writeFileAtomic((dir_ / "nginx.conf").string(),
                                     nginxConfig(dir_, port, parentPort, shape, workers, protocols),
                                     ".nginx-*");
      !written) {
    std::fprintf(stderr, "nginx.conf: %s\n", written.error().what());
    return f;
  }
  Child proxy(nginx_, {"-c", (dir_ / "nginx.conf").string(), "-p", dir_.string()},
              logPath("nginx"));
  const std::string base =
      std::string(shape == Shape::kTLSBoth ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  // Until nginx answers (its workers are up).
  waitUntil([&] { return withChildren(proxy.pid).size() > 1; }, std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<Session> viaNginx(n_);
  for (std::size_t i = 0; i < n_; ++i) viaNginx[i].node = sessions_[i].node;
  const auto pids = [&] { return withChildren(proxy.pid); };
  std::printf(" nginx (%s workers):\n", workers.c_str());
  hold(viaNginx, base, pids, true, f);
  f.cpuUsPerIdleMessage = idleFleet(viaNginx, pids);
  f.forwardRate = forwardRate(viaNginx, 64, kPerBusySession);
  std::printf("  1 KiB messages/s on 64 sessions: %.0f\n", f.forwardRate);
  closeAll(viaNginx);
  waitUntil([&] { return parentStats(statsURL_).sessions == 0; }, std::chrono::seconds(60));
  return f;
}

void Bench::run(const std::vector<Shape>& shapes) {
  for (const Shape shape : shapes) {
    std::printf("== %s\n relay:\n", shapeName(shape));
    startParent(shape);
    downTLS_ = shape == Shape::kTLSBoth
                   ? transport::ClientTLS::create((dir_ / "ca.pem").string(), "", {}).value_or(nullptr)
                   : nullptr;
    startRelay(shape, "127.0.0.1:0", "relay");
    if (!enrolled_) enroll();
    ProxyFigures r;
    hold(sessions_, relayURL_, [&] { return relayPids(); }, false, r);
    r.cpuUsPerIdleMessage = idleFleet(sessions_, [&] { return relayPids(); });
    r.forwardRate = forwardRate(sessions_, 64, kPerBusySession);
    std::printf("  1 KiB messages/s on 64 sessions: %.0f\n", r.forwardRate);
    if (shape == Shape::kPlain) durableEvents();
    if (shape != Shape::kTLSBoth) storm(shape);
    closeAll(sessions_);
    relay_.reset();
    waitUntil([&] { return parentStats(statsURL_).sessions == 0; }, std::chrono::seconds(60));
    const ProxyFigures g = throughNginx(shape);
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf(" %s, relay / nginx: memory per session %.1f / %.1f KiB (%.2f); CPU per idle "
                "message %.1f / %.1f us (%.2f); CPU per new session %.2f / %.2f ms; 1 KiB "
                "messages/s %.0f / %.0f (%.2f)\n",
                shapeName(shape), r.kibPerSession, g.kibPerSession,
                ratio(r.kibPerSession, g.kibPerSession), r.cpuUsPerIdleMessage,
                g.cpuUsPerIdleMessage, ratio(r.cpuUsPerIdleMessage, g.cpuUsPerIdleMessage),
                r.cpuMsPerNewSession, g.cpuMsPerNewSession, r.forwardRate, g.forwardRate,
                ratio(r.forwardRate, g.forwardRate));
    std::fflush(stdout);
  }
  parent_.reset();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--parent") {
    return runParent(argc > 2 ? argv[2] : "");
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: relay_session_bench BIN_DIR [N] [NGINX] [SHAPES]\n");
    return 2;
  }
  raiseOpenFileLimit();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string bin = argv[1];
  const std::size_t n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 9500;
  // The forwarding phases use the first 64 sessions.
  if (n < 64) {
    std::fprintf(stderr, "at least 64 sessions, not %zu\n", n);
    return 2;
  }
  const std::string nginx = argc > 3 ? argv[3] : "/usr/sbin/nginx";
  std::vector<Shape> shapes;
  std::stringstream wanted(argc > 4 ? argv[4] : "plain,mtls,tls");
  for (std::string name; std::getline(wanted, name, ',');) {
    if (name == "plain") shapes.push_back(Shape::kPlain);
    if (name == "mtls") shapes.push_back(Shape::kMutualUpstream);
    if (name == "tls") shapes.push_back(Shape::kTLSBoth);
  }
  const auto dir = std::filesystem::temp_directory_path() /
                   ("relay-session-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  if (!serverCertificate(dir, true)) {
    std::fprintf(stderr, "cannot make the benchmark's certificates\n");
    return 1;
  }
  {
    Bench bench(bin, n, nginx, dir);
    bench.run(shapes);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
