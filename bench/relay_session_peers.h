// What the relay session benchmark runs the relay against: a lean parent
// of its own (a child process: enrollments, sessions, acknowledgements,
// counters, and with TLS the handshakes it completed, full or resumed), a
// generator of sessions on a few event loops, nginx configured in the
// same shapes, and the process figures (CPU time, resident memory).
#pragma once

#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "bench_child.h"
#include "relay/relay_events.h"
#include "transport/http_client.h"
#include "transport/http_server.h"
#include "transport/io_runtime.h"
#include "transport/tls.h"
#include "transport/websocket.h"

namespace korvo::bench {

namespace asio = net::asio;
using Clock = std::chrono::steady_clock;

// ---- The parent. ----

struct ParentCounters {
  std::atomic<std::int64_t> sessions = 0, messages = 0, events = 0, enrolled = 0;
  // Server handshakes completed, and of them those that resumed a session.
  std::atomic<std::int64_t> handshakes = 0, resumed = 0;
  // Of the handshakes, those whose key exchange used X25519, P-256 and
  // P-384: a client offers its first group, which the machine's OpenSSL
  // configuration may choose, and they cost very different CPU.
  std::atomic<std::int64_t> x25519 = 0, p256 = 0, p384 = 0;
  // Of the handshakes, those in TLS 1.3. A resumed TLS 1.2 session makes
  // no key exchange at all; a resumed TLS 1.3 one makes a fresh one.
  std::atomic<std::int64_t> tls13 = 0;
  std::atomic<std::int64_t> mutualSessions = 0;  // sessions with a verified client certificate
};

inline ParentCounters* gParent = nullptr;
inline int gCountedIndex = -1;

// Counts each connection's handshake once, when it completes (TLS 1.3
// reports the end of a handshake again for messages after it).
inline void countHandshake(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0 || gParent == nullptr) return;
  SSL* s = const_cast<SSL*>(ssl);
  if (SSL_get_ex_data(s, gCountedIndex) != nullptr) return;
  SSL_set_ex_data(s, gCountedIndex, s);
  ++gParent->handshakes;
  if (SSL_session_reused(s)) ++gParent->resumed;
  if (SSL_version(s) == TLS1_3_VERSION) ++gParent->tls13;
  switch (SSL_get_negotiated_group(s)) {
    case NID_X25519:
      ++gParent->x25519;
      break;
    case NID_X9_62_prime256v1:
      ++gParent->p256;
      break;
    case NID_secp384r1:
      ++gParent->p384;
      break;
    default:
      break;
  }
}

// `relay_session_bench --parent [TLS_DIR]`: with a directory, the parent
// serves TLS with its cert.pem and key.pem and verifies client
// certificates of its ca.pem, as a Manager does. Counters are read over
// plain HTTP on a port of their own ("/stats").
inline int runParent(const std::string& tlsDir) {
  raiseOpenFileLimit();
  ParentCounters counters;
  gParent = &counters;
  std::shared_ptr<const transport::ServerTLS> tls;
  if (!tlsDir.empty()) {
    auto made = transport::ServerTLS::create(tlsDir + "/cert.pem", tlsDir + "/key.pem",
                                             tlsDir + "/ca.pem");
    if (!made) return 1;
    gCountedIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    static const unsigned char kContext[] = "korvo-bench-parent";
    SSL_CTX_set_session_id_context((*made)->context(), kContext, sizeof kContext - 1);
    SSL_CTX_set_info_callback((*made)->context(), countHandshake);
    tls = *made;
  }
  auto handler = [&](transport::ServerExchange& ex) -> net::Task<void> {
    if (ex.path() == "/api/v1/agent/enroll") {
      const std::string n = std::to_string(++counters.enrolled);
      co_await ex.reply(200,
                        R"({"node":{"id":"bench-)" + n + R"("},"connection_token":"token-)" + n +
                            R"(-0123456789abcdef","assignment_epoch":1})",
                        "application/json");
      co_return;
    }
    auto ws = co_await ex.acceptWebSocket("", 24u << 20);
    if (!ws) co_return;
    ++counters.sessions;
    const bool mutual = ex.peer().verified;
    if (mutual) ++counters.mutualSessions;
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
    if (mutual) --counters.mutualSessions;
    --counters.sessions;
  };
  auto stats = [&](transport::ServerExchange& ex) -> net::Task<void> {
    co_await ex.reply(200, std::to_string(counters.sessions) + " " +
                               std::to_string(counters.messages) + " " +
                               std::to_string(counters.events) + " " +
                               std::to_string(counters.handshakes) + " " +
                               std::to_string(counters.resumed) + " " +
                               std::to_string(counters.mutualSessions) + " " +
                               std::to_string(counters.x25519) + " " +
                               std::to_string(counters.p256) + " " +
                               std::to_string(counters.p384) + " " +
                               std::to_string(counters.tls13));
  };
  // As many loops as cores, so that a storm of handshakes measures the
  // relay rather than its parent.
  transport::EventLoops loops(std::max(1u, std::thread::hardware_concurrency()));
  transport::ServerOptions options;
  options.connectionLoops = loops.executors();
  auto server = transport::HttpServer::create(loops.executor(0), handler, tls, options);
  auto statsServer = transport::HttpServer::create(loops.executor(0), stats);
  auto bound = server->listen("127.0.0.1", 0);
  auto statsBound = statsServer->listen("127.0.0.1", 0);
  if (!bound || !statsBound) return 1;
  std::printf("parent listening port=%u stats=%u\n", bound->port(), statsBound->port());
  std::fflush(stdout);
  server->start();
  statsServer->start();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

struct Stats {
  std::int64_t sessions = 0, messages = 0, events = 0, handshakes = 0, resumed = 0, mutual = 0;
  std::int64_t x25519 = 0, p256 = 0, p384 = 0, tls13 = 0;
};

inline Stats parentStats(const std::string& statsURL) {
  const transport::HttpClient client(nullptr, std::chrono::seconds(10));
  transport::HttpRequest req;
  req.url = statsURL + "/stats";
  Stats s;
  if (auto r = client.sendBlocking(Context::background(), req); r && r->status == 200) {
    std::sscanf(r->body.c_str(), "%ld %ld %ld %ld %ld %ld %ld %ld %ld %ld", &s.sessions,
                &s.messages, &s.events, &s.handshakes, &s.resumed, &s.mutual, &s.x25519, &s.p256,
                &s.p384, &s.tls13);
  }
  return s;
}

// ---- The generator. ----

// Session tasks on a few event loops: task i always runs on loop i % size,
// so that a session's socket is only ever touched from its own loop.
class Generator {
 public:
  explicit Generator(unsigned loops) : loops_(loops) {}

  // Runs task(i) for every i below `count`, about `parallel` at a time,
  // and waits for all.
  void runAll(std::size_t count, std::size_t parallel,
              std::function<net::Task<void>(std::size_t)> task) {
    const std::size_t k = loops_.size();
    const std::size_t perLoop = std::max<std::size_t>(1, (parallel + k - 1) / k);
    std::vector<std::atomic<std::size_t>> next(k);
    for (std::size_t l = 0; l < k; ++l) next[l] = l;
    std::atomic<std::size_t> done = 0;
    for (std::size_t l = 0; l < k; ++l) {
      for (std::size_t w = 0; w < perLoop; ++w) {
        asio::co_spawn(loops_.executor(l), worker(&next[l], k, count, &task, &done),
                       asio::detached);
      }
    }
    while (done < k * perLoop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  static net::Task<void> worker(std::atomic<std::size_t>* next, std::size_t step,
                                std::size_t count,
                                std::function<net::Task<void>(std::size_t)>* task,
                                std::atomic<std::size_t>* done) {
    for (std::size_t i = next->fetch_add(step); i < count; i = next->fetch_add(step)) {
      co_await (*task)(i);
    }
    ++*done;
  }

  transport::EventLoops loops_;
};

inline bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// ---- Process figures. ----

// Resident memory of a process.
inline double rssKiB(pid_t pid) {
  return procValue("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
}

// Proportional resident memory of processes together (pages they share
// counted once), and their CPU seconds together.
inline double pssKiB(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t p : pids) sum += procValue("/proc/" + std::to_string(p) + "/smaps_rollup", "Pss:");
  return sum;
}
inline double cpuSeconds(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t p : pids) sum += cpuSeconds(p);
  return sum;
}

// ---- nginx. ----

// The shapes a relay is deployed in, and the same for nginx.
enum class Shape { kPlain, kMutualUpstream, kTLSBoth };

inline const char* shapeName(Shape s) {
  switch (s) {
    case Shape::kPlain:
      return "plain";
    case Shape::kMutualUpstream:
      return "mTLS to the parent, plain downstream";
    case Shape::kTLSBoth:
      return "TLS downstream, mTLS to the parent";
  }
  return "";
}

// nginx proxying WebSockets to the parent in `shape`: to a TLS parent it
// presents the client certificate, verifies the parent and reuses TLS
// sessions; with TLS downstream it serves the relay's certificate. Both
// ways it speaks `protocols`: the relay offers TLS 1.3 above a TLS 1.2
// floor, and the nginx of Debian 12 (1.22) would leave TLS 1.3 out, which
// makes a resumed upstream session one without a key exchange.
inline std::string nginxConfig(const std::filesystem::path& dir, int listenPort, int parentPort,
                               Shape shape, const std::string& workers,
                               const std::string& protocols) {
  const std::string d = dir.string();
  const bool tlsUp = shape != Shape::kPlain;
  const bool tlsDown = shape == Shape::kTLSBoth;
  std::string c = "worker_processes " + workers + ";\ndaemon off;\nmaster_process on;\nuser root;\npid " +
                  d + "/nginx.pid;\nerror_log " + d + "/nginx-error.log;\n" +
                  "worker_rlimit_nofile 45000;\nevents { worker_connections 40000; }\nhttp {\n" +
                  "  access_log off;\n  client_body_temp_path " + d + ";\n  proxy_temp_path " + d +
                  ";\n  fastcgi_temp_path " + d + ";\n  uwsgi_temp_path " + d +
                  ";\n  scgi_temp_path " + d + ";\n  server {\n    listen 127.0.0.1:" +
                  std::to_string(listenPort) + (tlsDown ? " ssl" : "") + ";\n";
  if (tlsDown) {
    c += "    ssl_certificate " + d + "/cert.pem;\n    ssl_certificate_key " + d +
         "/key.pem;\n    ssl_protocols " + protocols + ";\n";
  }
  c += "    location / {\n      proxy_pass " + std::string(tlsUp ? "https" : "http") +
       "://127.0.0.1:" + std::to_string(parentPort) + ";\n";
  if (tlsUp) {
    c += "      proxy_ssl_certificate " + d + "/client.pem;\n      proxy_ssl_certificate_key " + d +
         "/client-key.pem;\n      proxy_ssl_trusted_certificate " + d +
         "/ca.pem;\n      proxy_ssl_verify on;\n      proxy_ssl_name localhost;\n"
         "      proxy_ssl_session_reuse on;\n      proxy_ssl_protocols " + protocols + ";\n";
  }
  c += "      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n"
       "      proxy_set_header Connection \"upgrade\";\n      proxy_read_timeout 3600s;\n"
       "    }\n  }\n}\n";
  return c;
}

}  // namespace korvo::bench
