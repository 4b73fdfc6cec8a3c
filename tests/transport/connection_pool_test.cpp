/*
 * Checks when an HTTP client takes a kept connection again, when it gives one up and when it
 * repeats a request. Exchanges run on the fixture's loop, against either ScriptedServer, whose raw
 * answers and hang-ups a script decides, or a real HttpServer. The tests tell connections apart by
 * the server's accept count or by the client address echoed in the body. ConnectionPool::idle()
 * belongs to no single client, so it is compared with a value taken beforehand.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/io_thread.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "transport/connection_pool.h"
#include "transport/http_client.h"
#include "transport/http_server.h"

namespace korvo::transport {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Polls every 5 ms. The condition is tested before the clock, so one that turns true during the
// last sleep still counts.
bool waitFor(const std::function<bool()>& cond, std::chrono::seconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A loopback HTTP/1.1 server written against the socket, for answers and
// closes our own server never gives. Every request is answered by the
// path's script; the server counts the connections it accepted.
class ScriptedServer {
 public:
  // close hangs up right after the answer. closeInsteadOfNextAnswer keeps the connection until
  // another request header has arrived, then hangs up without answering it.
  enum class After { keepOpen, close, closeInsteadOfNextAnswer };
  struct Answer {
    // Sent as is, so an answer may be malformed or cut short.
    std::string bytes;
    After after = After::keepOpen;
  };
  using Script = std::function<Answer(const std::string& path)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = test::listenOnLoopback(port_, 64);
    if (listener_ < 0) throw std::runtime_error("scripted server: cannot listen on 127.0.0.1");
    // Started last, when the listener is ready for the loop to use.
    acceptor_ = std::jthread([this](const std::stop_token& stop) { acceptLoop(stop); });
  }
  ~ScriptedServer() {
    // The acceptor is joined first: after that no thread adds to connections_, so the loop below
    // can walk it without the lock.
    acceptor_.request_stop();
    acceptor_.join();
    for (auto& t : connections_) {
      t.request_stop();
      t.join();
    }
    ::close(listener_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::size_t accepted() const { return accepted_; }
  // Connections this server has closed so far.
  std::size_t closed() const { return closed_; }

  // Each extra header must bring its own line end, because the blank line follows directly.
  // ok("a") gives a Content-Length of 1, the blank line and then "a".
  static Answer ok(std::string body, std::string extraHeaders = "", After after = After::keepOpen) {
    return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                extraHeaders + "\r\n" + body,
            after};
  }

 private:
  void acceptLoop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms limit lets the loop notice a stop request even when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Counted before the connection is served, so a client that has its answer is already
      // included in accepted().
      ++accepted_;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, fd](const std::stop_token& s) { serve(s, fd); });
    }
  }

  // One request's header (and its Content-Length body) at a time.
  void serve(const std::stop_token& stop, int fd) {
    // Carries bytes over between reads, as a request may arrive in pieces or together with the
    // start of the next.
    std::string in;
    bool closeInsteadOfNext = false;
    // Waits a moment for more bytes; false once the client has gone.
    const auto readMore = [&] {
      pollfd p{fd, POLLIN, 0};
      // A quiet 50 ms is not the end of the client: true sends the caller round its loop, where
      // the stop request is checked.
      if (::poll(&p, 1, 50) <= 0) return true;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    };
    while (!stop.stop_requested()) {
      const std::size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (!readMore()) break;
        continue;
      }
      // Checked only once a full header is in, so the client has already sent its next request
      // when the connection drops. The script is not asked about that request.
      if (closeInsteadOfNext) break;
      std::size_t length = 0;
      // The position check ignores a match beyond this header, in a body or a later request. The
      // 16 skips "Content-Length: "; without the header the body counts as empty.
      if (auto cl = in.find("Content-Length: "); cl != std::string::npos && cl < end) {
        length = std::stoul(in.substr(cl + 16));
      }
      // The 4 is the blank line's \r\n\r\n: with end at 80 and a 4-byte body, 88 bytes are needed.
      if (in.size() < end + 4 + length) {
        if (!readMore()) break;
        continue;
      }
      const std::size_t sp = in.find(' ');
      // In "GET /x HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from 4: "/x".
      const std::string path = in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1);
      in.erase(0, end + 4 + length);
      // Runs on this connection's thread, so state a script shares between connections must be
      // synchronised, as the atomic counters in the tests are.
      const Answer a = script_(path);
      for (std::size_t sent = 0; sent < a.bytes.size();) {
        // MSG_NOSIGNAL turns a write to a departed client into an error here instead of a SIGPIPE
        // that would end the test program.
        const ssize_t n = ::send(fd, a.bytes.data() + sent, a.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      if (a.after == After::close) break;
      if (a.after == After::closeInsteadOfNextAnswer) closeInsteadOfNext = true;
    }
    ::close(fd);
    // Raised after the close, so whoever sees the new count knows the descriptor is closed.
    ++closed_;
  }

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_ = 0;
  std::atomic<std::size_t> closed_ = 0;
  std::mutex mu_;
  std::vector<std::jthread> connections_;
  std::jthread acceptor_;
};

class ConnectionPoolTest : public ::testing::Test {
 protected:
  // One exchange on the fixture's loop, as the relay's handlers make them.
  Result<HttpResponse> send(const HttpClient& client, HttpRequest request,
                            std::size_t limit = 1 << 20) {
    // The values come in as parameters because a coroutine keeps those in its own frame, while
    // captures would live in the temporary lambda. The client is only referenced and must outlive
    // the exchange.
    return io_.run([](const HttpClient& c, HttpRequest r,
                      std::size_t l) -> net::Task<Result<HttpResponse>> {
      co_return co_await c.send(Context::background(), std::move(r), l);
    }(client, std::move(request), limit));
  }

  test::IoThread io_;
};

TEST_F(ConnectionPoolTest, SequentialExchangesShareOneConnection) {
  ScriptedServer server([](const std::string& path) { return ScriptedServer::ok("at " + path); });
  HttpClient client(nullptr, 10s, followRedirects, ProxySettings{});
  const std::size_t idleBefore = ConnectionPool::idle();
  for (int i = 0; i < 5; ++i) {
    // Alternates GET and POST, so the method is shown not to matter for reuse.
    auto r = send(client, HttpRequest{i % 2 == 0 ? "GET" : "POST", server.url("/x"), {}, "body"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "at /x");
  }
  EXPECT_EQ(server.accepted(), 1u);
  EXPECT_EQ(ConnectionPool::idle(), idleBefore + 1);
  // Another client with the same settings to the same place shares it.
  HttpClient other(nullptr, Duration(0), refuseRedirects, ProxySettings{});
  // The time-out and redirect policy differ from the first client's, so neither keeps a connection
  // from being shared.
  ASSERT_TRUE(send(other, HttpRequest{"GET", server.url("/y"), {}, ""}).has_value());
  EXPECT_EQ(server.accepted(), 1u);
}

// Every way an answer can leave its connection unusable: the next exchange
// succeeds on a new connection and nothing broken stays in the pool.
TEST_F(ConnectionPoolTest, UnusableConnectionsAreNotKept) {
  const std::string big(100000, 'b');
  // limit and headers apply to the first exchange only; the second uses the defaults, so it tests
  // nothing but the connection.
  struct Case {
    std::string name;
    ScriptedServer::Answer first;
    std::string method;
    std::size_t limit;
    std::vector<std::pair<std::string, std::string>> headers;
    bool firstSucceeds;
  };
  using After = ScriptedServer::After;
  // Where After is left at keepOpen the server does not hang up, so the client itself must give
  // the connection up. In the last case the body is "a" and the bytes after it belong to no
  // request.
  const std::vector<Case> cases = {
      {"server answers Connection: close", ScriptedServer::ok("a", "Connection: close\r\n"), "GET",
       1 << 20, {}, true},
      {"client asks Connection: close", ScriptedServer::ok("a"), "GET", 1 << 20,
       {{"Connection", "close"}}, true},
      {"HTTP/1.0 without keep-alive", {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na"}, "GET",
       1 << 20, {}, true},
      {"body cut at the limit", ScriptedServer::ok(big), "GET", 10, {}, true},
      {"body until the end of stream", {"HTTP/1.1 200 OK\r\n\r\nabc", After::close}, "GET", 1 << 20,
       {}, true},
      {"server closes the idle connection", ScriptedServer::ok("a", "", After::close), "POST",
       1 << 20, {}, true},
      {"answer cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", After::close},
       "GET", 1 << 20, {}, false},
      {"bytes after the answer", {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 200"},
       "GET", 1 << 20, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server, whose destructor joins the threads that use it.
    std::atomic<int> requests = 0;
    ScriptedServer server([&](const std::string&) {
      return requests++ == 0 ? c.first : ScriptedServer::ok("second");
    });
    HttpClient client(nullptr, 10s, followRedirects, ProxySettings{});
    const std::size_t idleBefore = ConnectionPool::idle();
    auto first = send(client, HttpRequest{c.method, server.url("/"), c.headers, ""}, c.limit);
    EXPECT_EQ(first.has_value(), c.firstSucceeds) << (first ? "" : first.error().message());
    // The server's close has reached the client before it asks again.
    if (c.first.after == After::close) {
      // Without this wait the second request could go out before the close and test a different
      // case.
      ASSERT_TRUE(waitFor([&] { return server.closed() == 1; }));
    }
    auto second = send(client, HttpRequest{c.method, server.url("/"), {}, ""});
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(second->body, "second");
    // One connection per exchange; the pool gains only the second, since the first must not have
    // been kept.
    EXPECT_EQ(server.accepted(), 2u);
    EXPECT_EQ(ConnectionPool::idle(), idleBefore + 1);
  }
}

// A kept connection the server drops as the next request arrives: a request
// that may be repeated is sent again on a new connection; a POST, which
// the server may have applied, fails as it would have without the pool.
TEST_F(ConnectionPoolTest, RequestOnAClosingConnection) {
  for (const std::string method : {"GET", "PUT", "POST"}) {
    SCOPED_TRACE(method);
    std::atomic<int> requests = 0;
    ScriptedServer server([&](const std::string&) {
      // The dropped request never reaches the script, so a repeated one is its second call and
      // gets "again".
      return requests++ == 0 ? ScriptedServer::ok("a", "", ScriptedServer::After::closeInsteadOfNextAnswer)
                             : ScriptedServer::ok("again");
    });
    HttpClient client(nullptr, 10s, followRedirects, ProxySettings{});
    ASSERT_TRUE(send(client, HttpRequest{method, server.url("/"), {}, "x"}).has_value());
    auto second = send(client, HttpRequest{method, server.url("/"), {}, "x"});
    if (method == "POST") {
      EXPECT_FALSE(second.has_value());
      // Still one connection: the POST was not tried again.
      EXPECT_EQ(server.accepted(), 1u);
    } else {
      ASSERT_TRUE(second.has_value()) << second.error().message();
      EXPECT_EQ(second->body, "again");
      EXPECT_EQ(server.accepted(), 2u);
    }
  }
}

TEST_F(ConnectionPoolTest, ConcurrentExchangesGetConnectionsOfTheirOwn) {
  constexpr int kAtOnce = 4;
  // Holding the exchanges until all four have arrived forces them to overlap; otherwise one
  // connection could serve several in turn.
  std::atomic<int> waiting = 0;
  auto blocking = HttpServer::create(io_.executor(), [&](ServerExchange& ex) -> net::Task<void> {
    // Every exchange is held until all of them are in.
    ++waiting;
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Waits on a timer so that the loop stays free for the other exchanges. After 2000 rounds of 5
    // ms, about 10 seconds, it answers anyway, so a missing exchange cannot hold the rest forever.
    for (int i = 0; i < 2000 && waiting.load() < kAtOnce; ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(net::kNoThrow);
    }
    co_await ex.reply(200, ex.remoteAddress());
  });
  ASSERT_TRUE(blocking->listen("127.0.0.1", 0).has_value());
  blocking->start();
  const std::string url = "http://127.0.0.1:" + std::to_string(blocking->port()) + "/";
  HttpClient client(nullptr, 10s, followRedirects, ProxySettings{});
  const std::size_t idleBefore = ConnectionPool::idle();
  const auto round = [&]() {
    return io_.run([](const HttpClient& c, std::string u) -> net::Task<std::set<std::string>> {
      auto executor = co_await asio::this_coro::executor;
      // Shared ownership keeps the results and the counter alive for the completion handlers as
      // well as for this coroutine.
      auto results = std::make_shared<std::vector<std::string>>();
      auto done = std::make_shared<int>(0);
      for (int i = 0; i < kAtOnce; ++i) {
        asio::co_spawn(executor, c.send(Context::background(), HttpRequest{"GET", u, {}, ""}),
                       [results, done](std::exception_ptr, Result<HttpResponse> r) {
                         // A failure is kept as text, so it shows up when the sets are compared.
                         results->push_back(r ? r->body : "failed: " + r.error().message());
                         ++*done;
                       });
      }
      asio::steady_timer t(executor);
      while (*done < kAtOnce) {
        t.expires_after(5ms);
        co_await t.async_wait(net::kNoThrow);
      }
      // The set merges equal addresses: if two of the four exchanges shared a connection, only
      // three entries would remain.
      co_return std::set<std::string>(results->begin(), results->end());
    }(client, url));
  };
  const auto first = round();
  EXPECT_EQ(first.size(), static_cast<std::size_t>(kAtOnce));
  EXPECT_EQ(ConnectionPool::idle(), idleBefore + kAtOnce);
  // Left at 4, the counter would let the handlers answer at once and the second round need not
  // overlap.
  waiting = 0;
  // The next round runs on the same connections.
  const auto second = round();
  // Equal sets of client addresses mean the same four connections were used.
  EXPECT_EQ(second, first);
  EXPECT_EQ(ConnectionPool::idle(), idleBefore + kAtOnce);
  blocking->stop();
}

// Over mutual TLS: the connection is taken again while the loader supplies
// the certificate it presented, and a renewed certificate gets a new one.
TEST_F(ConnectionPoolTest, CertificateChangeGetsANewConnection) {
  test::TestPKI pki;
  test::TempDir tmp;
  const auto serverCert = pki.issue("manager", {"server"}, {"manager.korvo.test"});
  auto serverTLS = ServerTLS::fromPem(serverCert.certificatePem, serverCert.privateKeyPem, pki.caPem());
  ASSERT_TRUE(serverTLS.has_value()) << serverTLS.error().message();
  auto server = HttpServer::create(
      io_.executor(),
      [](ServerExchange& ex) -> net::Task<void> {
        co_await ex.reply(200, VerifiedDeviceRole(ex.peer()).value_or("none") + " " +
                                   ex.remoteAddress());
      },
      *serverTLS);
  ASSERT_TRUE(server->listen("127.0.0.1", 0).has_value());
  server->start();
  // issue() makes a new key each time, so two calls with "node" give the same name and role but
  // different certificates.
  const auto certificate = [&](const std::string& role) {
    const auto device = pki.issue("kvi-" + role, {role});
    return identity::DeviceTLSCertificate(device.certificatePem, device.devicePrivateKey);
  };
  auto first = certificate("node");
  auto renewed = certificate("node");
  auto other = certificate("controller");
  ASSERT_TRUE(first && renewed && other);
  std::mutex mu;
  std::optional<identity::DeviceCertificate> presented;
  const std::string caPath = tmp.file("ca.pem");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // client is made.
  std::ofstream(caPath) << pki.caPem();
  auto client = NewHTTPClient(caPath, "manager.korvo.test", [&] {
    // The loader may run on another thread than the one that swaps the certificate.
    std::lock_guard lock(mu);
    return Result<std::optional<identity::DeviceCertificate>>(presented);
  }, 10s);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  const std::string url = "https://127.0.0.1:" + std::to_string(server->port()) + "/whoami";
  // The role the server saw and the client's port: which connection it was.
  std::vector<std::pair<std::string, std::string>> seen;
  // The sequence is first, first, renewed, renewed, other: each repeat should reuse a connection
  // and each change should open one.
  for (const auto* cert : {&*first, &*first, &*renewed, &*renewed, &*other}) {
    {
      // Released before send; held any longer, it would block the loader and the exchange with it.
      std::lock_guard lock(mu);
      presented = *cert;
    }
    auto r = send(**client, HttpRequest{"GET", url, {}, ""});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The role ends at the first space; the rest is the client's address.
    const std::size_t sp = r->body.find(' ');
    seen.emplace_back(r->body.substr(0, sp), r->body.substr(sp + 1));
  }
  EXPECT_EQ(seen[0].first, "node");
  EXPECT_EQ(seen[2].first, "node");
  EXPECT_EQ(seen[4].first, "controller");
  EXPECT_EQ(seen[1].second, seen[0].second);
  // The role is "node" on both sides of this change, so it is the certificate, not the role, that
  // decides.
  EXPECT_NE(seen[2].second, seen[1].second);
  EXPECT_EQ(seen[3].second, seen[2].second);
  EXPECT_NE(seen[4].second, seen[3].second);
  server->stop();
}

}  // namespace
}  // namespace korvo::transport
