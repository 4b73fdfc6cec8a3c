// The TLS stream against peers that do what a well-behaved TLS library
// hides: alerts, close_notify in the middle of a message, records split
// over several reads, renegotiation, resets, slow readers, key updates while
// both directions are busy. The misbehaving peer is OpenSSL itself on a
// blocking socket, on a thread of its own.
#include "transport/tls_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <thread>

#include "support/io_thread.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "transport/connection.h"
#include "transport/http_client.h"
#include "transport/http_server.h"
#include "transport/websocket.h"
#include "transport/websocket_frames.h"

namespace korvo::transport {
namespace {

using namespace std::chrono_literals;
namespace asio = net::asio;
using boost::system::error_code;

int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string sslErrors() {
  std::string out;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += buf;
    out += ';';
  }
  return out;
}

// One TLS connection of OpenSSL's own on a blocking socket, accepted (or,
// as a client, opened) on its own thread; `script` runs once the handshake
// is done, and what it returns is the test's to look at.
class RawPeer {
 public:
  using Script = std::function<std::string(SSL*, int fd)>;
  // A server on a port of its own.
  RawPeer(SSL_CTX* ctx, std::function<void(SSL*)> prepare, Script script) {
    listener_ = test::listenOnLoopback(port_, 8);
    thread_ = std::jthread([this, ctx, prepare, script] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      run(ctx, fd, false, prepare, script);
    });
  }
  // A client of `port`.
  RawPeer(SSL_CTX* ctx, std::uint16_t port, std::function<void(SSL*)> prepare, Script script) {
    thread_ = std::jthread([this, ctx, port, prepare, script] {
      run(ctx, connectLoopback(port), true, prepare, script);
    });
  }
  ~RawPeer() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    thread_ = {};
    if (listener_ >= 0) ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // What the script returned, or why the handshake failed.
  std::string outcome(std::chrono::seconds limit = 30s) {
    auto f = outcome_.get_future();
    if (f.wait_for(limit) != std::future_status::ready) return "peer did not finish";
    return f.get();
  }

 private:
  void run(SSL_CTX* ctx, int fd, bool client, const std::function<void(SSL*)>& prepare,
           const Script& script) {
    if (fd < 0) {
      outcome_.set_value("no connection");
      return;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (prepare) prepare(ssl);
    const int r = client ? SSL_connect(ssl) : SSL_accept(ssl);
    outcome_.set_value(r == 1 ? script(ssl, fd) : "handshake failed: " + sslErrors());
    SSL_free(ssl);
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::promise<std::string> outcome_;
  std::jthread thread_;
};

// Reads until `marker` has come (or the connection ends); what came.
std::string readUntil(SSL* ssl, std::string_view marker) {
  std::string got;
  char buf[4096];
  while (got.find(marker) == std::string::npos) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Reads a WebSocket upgrade request; the answer that accepts it.
std::string upgradeAnswer(SSL* ssl) {
  const std::string request = readUntil(ssl, "\r\n\r\n");
  const auto at = request.find("Sec-WebSocket-Key: ");
  const std::string key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         ws::acceptKey(key) + "\r\n\r\n";
}

// Everything until the connection ends, and how it ended.
std::string readToEnd(SSL* ssl, std::size_t* bytes = nullptr) {
  char buf[16384];
  std::size_t total = 0;
  for (;;) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (bytes != nullptr) *bytes = total;
    const int err = SSL_get_error(ssl, n);
    return err == SSL_ERROR_ZERO_RETURN ? "close_notify" : "ended: " + sslErrors();
  }
}

class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto cert = pki_.server();
    auto server = ServerTLS::fromPem(cert.certificatePem, cert.privateKeyPem, "");
    ASSERT_TRUE(server.has_value()) << server.error().message();
    serverTLS_ = *server;
    test::writeTextFile(tmp_.file("ca.pem"), pki_.caPem());
    auto client = ClientTLS::create(tmp_.file("ca.pem"), "", nullptr);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    clientTLS_ = *client;
  }

  // Our client stream to a peer on `port`.
  std::unique_ptr<TlsStream> dialTls(std::uint16_t port, std::string* error = nullptr) {
    auto parsed = parseURL("https://127.0.0.1:" + std::to_string(port) + "/");
    DialOptions options;
    options.tls = clientTLS_;
    options.proxy = ProxySettings{};
    options.deadline = std::chrono::steady_clock::now() + 20s;
    auto conn = io_.run(dial(Context::background(), *parsed, options));
    if (!conn) {
      if (error != nullptr) *error = conn.error().message();
      return nullptr;
    }
    auto stream = std::move(std::get<std::unique_ptr<TlsStream>>(conn->stream));
    net::beast::get_lowest_layer(*stream).expires_never();
    return stream;
  }

  // Our WebSocket client to a peer on `port`.
  WebSocketDialResult dialWebSocketTo(std::uint16_t port) {
    WebSocketDialOptions options;
    options.dial.tls = clientTLS_;
    options.dial.proxy = ProxySettings{};
    return io_.run(dialWebSocket(Context::background(),
                                 "wss://127.0.0.1:" + std::to_string(port) + "/", options));
  }

  Result<HttpResponse> get(std::uint16_t port, std::size_t limit = 64u << 20) {
    HttpClient client(clientTLS_, 20s, refuseRedirects, ProxySettings{});
    HttpRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(port) + "/";
    return client.sendBlocking(Context::background(), req, limit);
  }

  test::TempDir tmp_;
  test::TestPKI pki_;
  test::IoThread io_;
  std::shared_ptr<ServerTLS> serverTLS_;
  std::shared_ptr<ClientTLS> clientTLS_;
};

net::Task<std::tuple<error_code, std::string>> readAll(TlsStream& s) {
  std::string got;
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), net::kNoThrow);
    got.append(buf, n);
    if (ec) co_return std::tuple{ec, got};
  }
}

// An alert from the peer ends the connection with the alert's own words:
// during the handshake (TLS 1.2 asks for the certificate there) or after it
// (TLS 1.3 asks after the client counts the handshake as done).
TEST_F(TlsStreamTest, PeerAlertSurfacesWithItsName) {
  struct Case {
    int version;
    bool duringHandshake;
  };
  for (const Case c : {Case{TLS1_2_VERSION, true}, Case{TLS1_3_VERSION, false}}) {
    RawPeer peer(
        serverTLS_->context(),
        [&](SSL* ssl) {
          SSL_set_min_proto_version(ssl, c.version);
          SSL_set_max_proto_version(ssl, c.version);
          SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        },
        [](SSL*, int) { return std::string("accepted"); });
    std::string dialError;
    auto stream = dialTls(peer.port(), &dialError);
    if (c.duringHandshake) {
      EXPECT_FALSE(stream);
      EXPECT_NE(dialError.find("alert handshake failure"), std::string::npos) << dialError;
    } else {
      ASSERT_TRUE(stream) << dialError;
      auto [ec, got] = io_.run(readAll(*stream));
      EXPECT_NE(ec.message().find("alert certificate required"), std::string::npos) << ec.message();
    }
    EXPECT_NE(peer.outcome().find("handshake failed"), std::string::npos);
  }
}

// How the peer ends the connection is told apart: close_notify is the end
// of the stream, a TCP close without it a cut stream, a reset the system's
// error.
TEST_F(TlsStreamTest, EndOfStreamCutStreamAndReset) {
  struct Case {
    const char* name;
    std::function<void(SSL*, int)> end;
    error_code want;
  };
  const std::vector<Case> cases = {
      {"close_notify", [](SSL* ssl, int) { SSL_shutdown(ssl); }, asio::error::eof},
      {"tcp close", [](SSL*, int fd) { ::shutdown(fd, SHUT_WR); },
       asio::ssl::error::stream_truncated},
      {"reset",
       [](SSL*, int fd) {
         // The close that follows the script resets the connection.
         const linger hard{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
       },
       asio::error::connection_reset},
  };
  for (const auto& c : cases) {
    RawPeer peer(serverTLS_->context(), nullptr, [&](SSL* ssl, int fd) {
      SSL_write(ssl, "hello", 5);
      // The reset must not overtake the data: wait until the client says
      // it has read it.
      char ack;
      SSL_read(ssl, &ack, 1);
      c.end(ssl, fd);
      return std::string("done");
    });
    auto stream = dialTls(peer.port());
    ASSERT_TRUE(stream) << c.name;
    auto result = io_.run([](TlsStream& s) -> net::Task<std::tuple<error_code, std::string>> {
      char buf[5];
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf), net::kNoThrow);
      if (ec) co_return std::tuple{ec, std::string()};
      (void)co_await asio::async_write(s, asio::buffer("k", 1), net::kNoThrow);
      auto rest = co_await readAll(s);
      std::get<1>(rest).insert(0, buf, 5);
      co_return rest;
    }(*stream));
    EXPECT_EQ(std::get<1>(result), "hello") << c.name;
    EXPECT_EQ(std::get<0>(result), c.want) << c.name << ": " << std::get<0>(result).message();
    EXPECT_EQ(peer.outcome(), "done");
  }
}

// A WebSocket message that close_notify cuts short is a failed read, not a
// clean end; an HTTP body cut by close_notify is a failed exchange, while a
// body that runs to the connection's end is whole only when close_notify
// ends it.
TEST_F(TlsStreamTest, CloseNotifyMidMessage) {
  {
    RawPeer peer(serverTLS_->context(), nullptr, [](SSL* ssl, int) {
      const std::string answer = upgradeAnswer(ssl);
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      char header[ws::kMaxHeaderBytes];
      const std::size_t n = ws::writeHeader(header, true, ws::kText, 100, nullptr);
      std::string frame(header, n);
      frame += std::string(10, 'x');
      SSL_write(ssl, frame.data(), static_cast<int>(frame.size()));
      SSL_shutdown(ssl);
      return readToEnd(ssl);
    });
    auto d = dialWebSocketTo(peer.port());
    ASSERT_TRUE(d.socket) << (d.error ? d.error->message() : "");
    auto m = io_.run(d.socket->read());
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().message().find("websocket read"), std::string::npos) << m.error().message();
    EXPECT_FALSE(d.socket->closeInfo());
    d.socket->abort();
    peer.outcome();
  }
  struct Case {
    std::string answer;
    bool closeNotify;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true, false},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123456789", true, true},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123456789", false, false},
  };
  for (const auto& c : cases) {
    RawPeer peer(serverTLS_->context(), nullptr, [&](SSL* ssl, int fd) {
      readUntil(ssl, "\r\n\r\n");
      SSL_write(ssl, c.answer.data(), static_cast<int>(c.answer.size()));
      if (c.closeNotify) {
        SSL_shutdown(ssl);
      } else {
        ::shutdown(fd, SHUT_WR);
      }
      return readToEnd(ssl);
    });
    auto r = get(peer.port());
    EXPECT_EQ(r.has_value(), c.whole) << c.answer << (r ? "" : r.error().message());
    if (r) {
      EXPECT_EQ(r->body, "0123456789");
    }
    peer.outcome();
  }
}

// Records that arrive in one piece (with the upgrade answer before them)
// are read ahead together: each message is delivered from what came, none
// waits for the socket to bring more.
TEST_F(TlsStreamTest, RecordsThatArriveTogether) {
  const std::vector<std::string> messages = {"one", std::string(3000, 't'), "three"};
  RawPeer peer(serverTLS_->context(), nullptr, [&](SSL* ssl, int fd) {
    const std::string answer = upgradeAnswer(ssl);
    const int on = 1, off = 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    for (const auto& m : messages) {
      char header[ws::kMaxHeaderBytes];
      std::string frame(header, ws::writeHeader(header, true, ws::kText, m.size(), nullptr));
      frame += m;
      SSL_write(ssl, frame.data(), static_cast<int>(frame.size()));
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    return readToEnd(ssl);
  });
  auto d = dialWebSocketTo(peer.port());
  ASSERT_TRUE(d.socket) << (d.error ? d.error->message() : "");
  for (const auto& want : messages) {
    auto m = io_.run(d.socket->read(), 10s);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->data, want);
  }
  d.socket->abort();
  peer.outcome();
}

// A TCP hop that passes each piece on in two halves with a pause between,
// so that records (and TLS handshake messages) arrive over several reads.
class SplittingProxy {
 public:
  explicit SplittingProxy(std::uint16_t target) : target_(target) {
    listener_ = test::listenOnLoopback(port_, 8);
    thread_ = std::jthread([this] {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = connectLoopback(target_);
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::jthread up([&] { pump(client, server); });
      pump(server, client);
      up = {};
      ::close(client);
      ::close(server);
    });
  }
  ~SplittingProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_ = {};
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  static void pump(int from, int to) {
    char buf[32768];
    for (;;) {
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      const std::size_t half = static_cast<std::size_t>(n) / 2 + 1;
      if (::send(to, buf, std::min<std::size_t>(half, n), MSG_NOSIGNAL) < 0) break;
      if (static_cast<std::size_t>(n) > half) {
        std::this_thread::sleep_for(5ms);
        if (::send(to, buf + half, n - half, MSG_NOSIGNAL) < 0) break;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  std::uint16_t target_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

TEST_F(TlsStreamTest, RecordsSplitAcrossReads) {
  const std::string body(300000, 'b');
  auto server = HttpServer::create(
      io_.executor(),
      [&](ServerExchange& ex) -> net::Task<void> {
        if (!ex.isWebSocketUpgrade()) {
          co_await ex.reply(200, body + ex.request().body());
          co_return;
        }
        auto ws = co_await ex.acceptWebSocket("", 1u << 20);
        if (!ws) co_return;
        while (auto m = co_await (*ws)->read()) {
          if (!co_await (*ws)->write(m->data, m->binary)) break;
        }
      },
      serverTLS_);
  ASSERT_TRUE(server->listen("127.0.0.1", 0).has_value());
  server->start();
  {
    SplittingProxy proxy(server->port());
    auto r = get(proxy.port());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, body);
  }
  {
    SplittingProxy proxy(server->port());
    WebSocketDialOptions options;
    options.dial.tls = clientTLS_;
    options.dial.proxy = ProxySettings{};
    auto d = io_.run(dialWebSocket(
        Context::background(), "wss://127.0.0.1:" + std::to_string(proxy.port()) + "/", options));
    ASSERT_TRUE(d.socket) << (d.error ? d.error->message() : "");
    for (const std::size_t size : {1u, 100u, 20000u, 200000u}) {
      const std::string message(size, 'm');
      ASSERT_TRUE(io_.run(d.socket->write(message, true)).has_value());
      auto echoed = io_.run(d.socket->read());
      ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
      EXPECT_EQ(echoed->data, message);
    }
    io_.run(closeWithin(std::shared_ptr<WebSocket>(std::move(d.socket)), 1000, "", 5s));
  }
  server->stop();
}

// A TLS 1.2 peer asking for a second handshake is refused, whichever side
// it is; the connection is not renegotiated.
TEST_F(TlsStreamTest, RenegotiationIsRefused) {
  const auto tls12 = [](SSL* ssl) {
    SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
    SSL_clear_options(ssl, SSL_OP_NO_RENEGOTIATION);
  };
  const auto renegotiate = [](SSL* ssl, int) {
    if (SSL_renegotiate(ssl) != 1) return "could not ask: " + sslErrors();
    SSL_do_handshake(ssl);
    char buf[64];
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) return std::string("read data");
    return sslErrors();
  };
  {
    // Our client, asked by the server.
    RawPeer peer(serverTLS_->context(), tls12, renegotiate);
    auto stream = dialTls(peer.port());
    ASSERT_TRUE(stream);
    auto [ec, got] = io_.run(readAll(*stream));
    EXPECT_TRUE(ec);
    EXPECT_EQ(SSL_num_renegotiations(stream->native_handle()), 0);
    EXPECT_NE(peer.outcome().find("no renegotiation"), std::string::npos);
  }
  {
    // Our server, asked by the client.
    asio::ip::tcp::acceptor acceptor(io_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    RawPeer peer(clientTLS_->context(), acceptor.local_endpoint().port(), tls12, renegotiate);
    auto result = io_.run([](asio::ip::tcp::acceptor& a,
                             SSL_CTX* ctx) -> net::Task<std::tuple<error_code, error_code>> {
      auto [aec, socket] = co_await a.async_accept(net::kNoThrow);
      if (aec) co_return std::tuple{aec, aec};
      TlsStream s(TcpStream(std::move(socket)), ctx);
      auto [hec] = co_await s.async_handshake(TlsStream::handshake_type::server, net::kNoThrow);
      if (hec) co_return std::tuple{hec, hec};
      auto [rec, got] = co_await readAll(s);
      co_return std::tuple{hec, rec};
    }(acceptor, serverTLS_->context()));
    EXPECT_FALSE(std::get<0>(result)) << std::get<0>(result).message();
    EXPECT_TRUE(std::get<1>(result));
    EXPECT_NE(peer.outcome().find("no renegotiation"), std::string::npos);
  }
}

// A write far larger than the socket's buffers, to a reader that starts
// late and reads slowly, arrives whole: it waits for room instead of
// failing or holding everything at once.
TEST_F(TlsStreamTest, LargeWriteToASlowReader) {
  std::string data(8u << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4093);
  RawPeer peer(serverTLS_->context(), nullptr, [&](SSL* ssl, int) {
    std::this_thread::sleep_for(200ms);  // the writer is held back meanwhile
    std::string got;
    char buf[4096];
    while (got.size() < data.size()) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return std::string(got == data ? "whole" : "differs at " + std::to_string(got.size()));
  });
  auto stream = dialTls(peer.port());
  ASSERT_TRUE(stream);
  auto [ec, n] = io_.run(
      [](TlsStream& s, const std::string& d) -> net::Task<std::tuple<error_code, std::size_t>> {
        co_return co_await asio::async_write(s, asio::buffer(d), net::kNoThrow);
      }(*stream, data));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(n, data.size());
  EXPECT_EQ(peer.outcome(), "whole");
}

// One reader and one writer at once on one connection, the peer echoing
// and asking for TLS 1.3 key updates meanwhile: our reader has to answer
// them (a write from inside the read) while our writer may be waiting for
// room. Everything comes back whole and in order.
TEST_F(TlsStreamTest, ConcurrentReadAndWriteWithKeyUpdates) {
  constexpr std::size_t kChunk = 16384;
  constexpr std::size_t kChunks = 512;
  RawPeer peer(
      serverTLS_->context(), [](SSL* ssl) { SSL_set_min_proto_version(ssl, TLS1_3_VERSION); },
      [&](SSL* ssl, int) {
        char buf[kChunk];
        std::size_t echoed = 0;
        for (int round = 0; echoed < kChunk * kChunks; ++round) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) return "read failed: " + sslErrors();
          if (round % 16 == 0) SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
          if (SSL_write(ssl, buf, n) != n) return "write failed: " + sslErrors();
          echoed += static_cast<std::size_t>(n);
        }
        // Our answers to the last key updates are still coming: closing
        // with them unread would reset the connection.
        readToEnd(ssl);
        return std::string("echoed");
      });
  auto stream = dialTls(peer.port());
  ASSERT_TRUE(stream);
  auto ok = io_.run([](TlsStream& s) -> net::Task<std::string> {
    auto executor = co_await asio::this_coro::executor;
    std::string sent;
    for (std::size_t i = 0; i < kChunk * kChunks; ++i) sent.push_back(static_cast<char>(i % 251));
    auto written = std::make_shared<std::optional<error_code>>();
    asio::co_spawn(
        executor,
        [&s, &sent, written]() -> net::Task<void> {
          auto [ec, n] = co_await asio::async_write(s, asio::buffer(sent), net::kNoThrow);
          *written = ec;
        },
        asio::detached);
    std::string got(sent.size(), '\0');
    auto [rec, rn] = co_await asio::async_read(s, asio::buffer(got), net::kNoThrow);
    if (rec) co_return "read: " + rec.message();
    // Everything came back, so everything left: the writer's completion is
    // on its way.
    while (!*written) co_await asio::post(executor, asio::use_awaitable);
    if (**written) co_return "write: " + (**written).message();
    co_return got == sent ? "same" : "differs";
  }(*stream));
  EXPECT_EQ(ok, "same");
  stream.reset();
  EXPECT_EQ(peer.outcome(), "echoed");
}

// A peer that accepts and says nothing: the time limit set on the TCP
// layer ends the handshake with a timeout.
TEST_F(TlsStreamTest, TimeLimitEndsAWaitingHandshake) {
  asio::ip::tcp::acceptor silent(io_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto parsed =
      parseURL("https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/");
  DialOptions options;
  options.tls = clientTLS_;
  options.proxy = ProxySettings{};
  options.deadline = std::chrono::steady_clock::now() + 300ms;
  auto conn = io_.run(dial(Context::background(), *parsed, options));
  ASSERT_FALSE(conn.has_value());
  EXPECT_NE(conn.error().message().find("timeout"), std::string::npos) << conn.error().message();
}

// A limit set on an established client connection (as a pooled one gets
// for each exchange) ends a read that waits on a silent peer.
TEST_F(TlsStreamTest, TimeLimitOnAnEstablishedConnection) {
  RawPeer peer(serverTLS_->context(), nullptr, [](SSL* ssl, int) { return readToEnd(ssl); });
  auto parsed = parseURL("https://127.0.0.1:" + std::to_string(peer.port()) + "/");
  DialOptions options;
  options.tls = clientTLS_;
  options.proxy = ProxySettings{};
  auto conn = io_.run(dial(Context::background(), *parsed, options));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  conn->expiresAt(std::chrono::steady_clock::now() + 300ms);
  auto [ec, got] = io_.run(readAll(*std::get<std::unique_ptr<TlsStream>>(conn->stream)));
  EXPECT_EQ(ec, net::beast::error::timeout) << ec.message();
  conn->close();
  EXPECT_NE(peer.outcome(), "peer did not finish");
}

// The server's time limit for a request's header holds over TLS: a client
// that never starts the handshake, and one that completes it and then says
// nothing, are both let go.
TEST_F(TlsStreamTest, ServerLetsSilentClientsGo) {
  ServerOptions options;
  options.headerTimeout = 300ms;
  auto server = HttpServer::create(
      io_.executor(), [](ServerExchange& ex) -> net::Task<void> { co_await ex.reply(200, "ok"); },
      serverTLS_, options);
  ASSERT_TRUE(server->listen("127.0.0.1", 0).has_value());
  server->start();
  {
    // No ClientHello: the server closes the TCP connection.
    const int fd = connectLoopback(server->port());
    ASSERT_GE(fd, 0);
    char buf[64];
    EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
  }
  {
    auto stream = dialTls(server->port());
    ASSERT_TRUE(stream);
    auto [ec, got] = io_.run(readAll(*stream));
    EXPECT_TRUE(ec);
    EXPECT_EQ(got, "");
  }
  server->stop();
}

// Parks a reader on `ws`; ready once it is woken, with what `look` saw then.
std::future<bool> parkReader(WebSocket& ws, std::function<bool()> look) {
  auto woken = std::make_shared<std::promise<bool>>();
  auto future = woken->get_future();
  asio::post(ws.executor(),
             [&ws, woken, look] { ws.whenReadable([woken, look] { woken->set_value(look()); }); });
  return future;
}

// A parked reader is woken by a message, not by what TLS sends of its own
// (a key update, tickets) nor by a ping, which it answers while it stays
// parked: it wakes once the message was sent.
TEST_F(TlsStreamTest, ParkedReaderWakesForAMessageOnly) {
  std::promise<void> parked;
  std::atomic<bool> sent{false};
  RawPeer peer(serverTLS_->context(), nullptr, [&](SSL* ssl, int) {
    const std::string answer = upgradeAnswer(ssl);
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    parked.get_future().wait();
    SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED);
    SSL_do_handshake(ssl);
    std::this_thread::sleep_for(100ms);
    char header[ws::kMaxHeaderBytes];
    std::string ping(header, ws::writeHeader(header, true, ws::kPing, 1, nullptr));
    ping += "p";
    SSL_write(ssl, ping.data(), static_cast<int>(ping.size()));
    char pong[16];
    const int n = SSL_read(ssl, pong, sizeof pong);
    std::this_thread::sleep_for(100ms);
    std::string frame(header, ws::writeHeader(header, true, ws::kText, 5, nullptr));
    frame += "after";
    sent = true;
    SSL_write(ssl, frame.data(), static_cast<int>(frame.size()));
    const bool ponged = n == 7 && static_cast<std::uint8_t>(pong[0]) == (0x80 | ws::kPong);
    return (ponged ? "pong, " : "no pong, ") + readToEnd(ssl);
  });
  auto d = dialWebSocketTo(peer.port());
  ASSERT_TRUE(d.socket) << (d.error ? d.error->message() : "");
  // Whatever came with the answer is read first, so that the reader parks
  // on an empty connection.
  ASSERT_TRUE(d.socket->readWouldWait());
  auto woken = parkReader(*d.socket, [&sent] { return sent.load(); });
  parked.set_value();
  ASSERT_EQ(woken.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(woken.get());
  auto m = io_.run(d.socket->read(), 10s);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->data, "after");
  d.socket->abort();
  EXPECT_EQ(peer.outcome().substr(0, 6), "pong, ");
}

// The keep-alive watches a parked reader as it watches a waiting read: a
// peer that stays silent through the idle limit is given up, and the read
// after the wake says so.
TEST_F(TlsStreamTest, ParkedReaderOfASilentPeerIsGivenUp) {
  std::promise<void> done;
  RawPeer peer(serverTLS_->context(), nullptr, [&](SSL* ssl, int) {
    const std::string answer = upgradeAnswer(ssl);
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    done.get_future().wait();
    return std::string("silent");
  });
  WebSocketDialOptions options;
  options.dial.tls = clientTLS_;
  options.dial.proxy = ProxySettings{};
  options.idleTimeout = 400ms;
  auto d = io_.run(dialWebSocket(Context::background(),
                                 "wss://127.0.0.1:" + std::to_string(peer.port()) + "/", options));
  ASSERT_TRUE(d.socket) << (d.error ? d.error->message() : "");
  WebSocket& ws = *d.socket;
  auto woken = parkReader(ws, [&ws] { return ws.inputWaiting(); });
  ASSERT_EQ(woken.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(woken.get());
  auto m = io_.run(d.socket->read(), 10s);
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().message().find("timeout"), std::string::npos) << m.error().message();
  done.set_value();
  EXPECT_EQ(peer.outcome(), "silent");
}

// Whole one-frame messages that are already here are taken as read() would
// take them; anything else (a fragment, a ping, a frame to refuse) is left
// to read(), which then reads it as it always does.
TEST_F(TlsStreamTest, BufferedMessagesTakenWholeOthersLeftToRead) {
  RawPeer peer(serverTLS_->context(), nullptr, [&](SSL* ssl, int fd) {
    const std::string answer = upgradeAnswer(ssl);
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    char go[64];
    if (SSL_read(ssl, go, sizeof go) <= 0) return std::string("no go");
    const int on = 1, off = 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    std::string frames;
    const auto add = [&](bool fin, std::uint8_t opcode, std::string_view payload) {
      char header[ws::kMaxHeaderBytes];
      frames.append(header, ws::writeHeader(header, fin, opcode, payload.size(), nullptr));
      frames.append(payload);
    };
    add(true, ws::kText, "one");
    add(true, ws::kBinary, std::string("\x00\x02", 2));
    add(false, ws::kText, "th");
    add(true, ws::kContinuation, "ree");
    add(true, ws::kPing, "");
    add(true, ws::kText, "four");
    add(true, ws::kText, "\xff");
    SSL_write(ssl, frames.data(), static_cast<int>(frames.size()));
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    // The client's frames, small and masked: the pong, then its close with
    // the code it refused the last message with.
    std::string seen;
    for (char record[256]; const int n = SSL_read(ssl, record, sizeof record);) {
      if (n < 0) break;
      for (int at = 0; at + 6 <= n; at += 6 + (record[at + 1] & 0x7f)) {
        const auto opcode = static_cast<std::uint8_t>(record[at]) & 0x0f;
        if (opcode == ws::kPong) seen += "pong ";
        if (opcode != ws::kClose || at + 8 > n) continue;
        const char* mask = record + at + 2;
        const int code =
            ((record[at + 6] ^ mask[0]) & 0xff) << 8 | ((record[at + 7] ^ mask[1]) & 0xff);
        return seen + "close " + std::to_string(code);
      }
    }
    return seen + "no close";
  });
  auto d = dialWebSocketTo(peer.port());
  ASSERT_TRUE(d.socket) << (d.error ? d.error->message() : "");
  WebSocket& ws = *d.socket;
  ASSERT_TRUE(io_.run(ws.write("go", false)).has_value());
  auto woken = parkReader(ws, [] { return true; });
  ASSERT_EQ(woken.wait_for(10s), std::future_status::ready);
  // What a reader takes, in order: "=" for a message taken from what is
  // buffered, "<" for one that read() brought, "!" for read()'s failure.
  const std::string got = io_.run([](WebSocket& socket) -> net::Task<std::string> {
    std::string out;
    for (int i = 0; i < 6; ++i) {
      if (auto m = socket.takeBuffered()) {
        out += "=" + m->data + (m->binary ? "(b) " : " ");
        continue;
      }
      auto m = co_await socket.read();
      if (!m) co_return out + "!";
      out += "<" + m->data + " ";
    }
    co_return out;
  }(ws));
  EXPECT_EQ(got, "=one =" + std::string("\x00\x02", 2) + "(b) <three <four !");
  EXPECT_EQ(peer.outcome(), "pong close 1007");
}

// A write taken at once leaves as write() would send it; while a write is
// under way, nothing is taken and the message stays with its writer.
TEST_F(TlsStreamTest, WriteAtOnceOnlyWhenNothingWaits) {
  std::promise<void> stop;
  RawPeer peer(serverTLS_->context(), nullptr, [&](SSL* ssl, int) {
    const std::string answer = upgradeAnswer(ssl);
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    // One record: the first message's frame, masked as a client's are.
    char frame[64];
    const int n = SSL_read(ssl, frame, sizeof frame);
    std::string first;
    for (int i = 6; i < n; ++i) first += static_cast<char>(frame[i] ^ frame[2 + (i - 6) % 4]);
    stop.get_future().wait();
    return first;
  });
  auto d = dialWebSocketTo(peer.port());
  ASSERT_TRUE(d.socket) << (d.error ? d.error->message() : "");
  WebSocket& ws = *d.socket;
  std::promise<void> largeDone;
  const auto [first, second] = io_.run(
      [](WebSocket& socket, std::promise<void>& done) -> net::Task<std::pair<bool, std::string>> {
        std::string message = "at once";
        const bool taken = socket.writeAtOnce(message, false, WebSocket::Send::kNow);
        // A peer that reads no more: a large message stays under way.
        asio::co_spawn(co_await asio::this_coro::executor,
                       socket.write(std::string(32 << 20, 'x'), true),
                       [&done](std::exception_ptr, Result<void>) { done.set_value(); });
        std::string later = "later";
        if (socket.writeAtOnce(later, false, WebSocket::Send::kNow)) later = "taken";
        co_return std::pair{taken, later};
      }(ws, largeDone));
  EXPECT_TRUE(first);
  EXPECT_EQ(second, "later");
  stop.set_value();
  EXPECT_EQ(peer.outcome(), "at once");
  // The large write ends with the connection, before the connection goes.
  asio::post(ws.executor(), [&ws] { ws.abort(); });
  EXPECT_EQ(largeDone.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace korvo::transport
