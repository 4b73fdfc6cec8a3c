#include "transport/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <future>
#include <thread>

#include "support/canned_http.h"
#include "support/io_thread.h"
#include "transport/http_server.h"

namespace korvo::transport {
namespace {

using namespace std::chrono_literals;

// An echo server: answers "/refuse" with 409, otherwise upgrades (choosing
// "korvo.v1" when offered, at most 64 bytes a message, 1 MiB on "/big") and
// echoes until the client goes; what ended the first read is kept.
class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = HttpServer::create(io_.executor(), [this](ServerExchange& ex) { return serve(ex); });
    ASSERT_TRUE(server_->listen("127.0.0.1", 0).has_value());
    server_->start();
  }
  void TearDown() override { server_->stop(); }

  net::Task<void> serve(ServerExchange& ex) {
    if (ex.path() == "/refuse") {
      co_await ex.reply(409, "stale assignment epoch\n");
      co_return;
    }
    header_ = std::string(ex.request()["Authorization"]);
    const bool offered = ex.request()["Sec-WebSocket-Protocol"].find("korvo.v1") != std::string::npos;
    auto ws = co_await ex.acceptWebSocket(offered ? "korvo.v1" : "",
                                          ex.path() == "/big" ? (1u << 20) : 64u);
    if (!ws) co_return;
    for (;;) {
      auto m = co_await (*ws)->read();
      if (!m) {
        // What ended the first connection's read.
        if (!endedSet_.exchange(true)) {
          ended_.set_value((*ws)->closeInfo().value_or(WsCloseInfo{0, m.error().message()}));
        }
        co_return;
      }
      if (!co_await (*ws)->write(m->data, m->binary)) co_return;
    }
  }

  WebSocketDialResult dial(const std::string& path, std::vector<std::string> subprotocols) {
    WebSocketDialOptions options;
    options.dial.proxy = ProxySettings{};
    options.headers = {{"Authorization", "Bearer tok"}};
    options.subprotocols = std::move(subprotocols);
    options.readLimit = 1 << 20;
    const std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    return io_.run(dialWebSocket(Context::background(), url, options));
  }

  test::IoThread io_;
  std::shared_ptr<HttpServer> server_;
  std::string header_;
  std::promise<WsCloseInfo> ended_;
  std::atomic<bool> endedSet_{false};
};

TEST_F(WebSocketTest, EchoWithSubprotocolHeadersAndClose) {
  auto d = dial("/api/v1/agent/connect?node_id=a+b", {"other", "korvo.v1"});
  ASSERT_TRUE(d.socket) << (d.error ? d.error->message() : "");
  EXPECT_EQ(d.socket->subprotocol(), "korvo.v1");
  EXPECT_EQ(header_, "Bearer tok");
  WebSocket& ws = *d.socket;
  const std::string binary("\x00\xff\x01", 3);
  auto roundTrip = [&](std::string data, bool isBinary) -> net::Task<Result<WsMessage>> {
    if (auto w = co_await ws.write(data, isBinary); !w) co_return fail(w.error());
    co_return co_await ws.read();
  };
  auto text = io_.run(roundTrip("{\"type\":\"heartbeat\"}", false));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->data, "{\"type\":\"heartbeat\"}");
  EXPECT_FALSE(text->binary);
  auto bin = io_.run(roundTrip(binary, true));
  ASSERT_TRUE(bin.has_value());
  EXPECT_EQ(bin->data, binary);
  EXPECT_TRUE(bin->binary);

  ASSERT_TRUE(io_.run(ws.close(1000, "bye")).has_value());
  auto info = ended_.get_future();
  ASSERT_EQ(info.wait_for(10s), std::future_status::ready);
  const WsCloseInfo got = info.get();
  EXPECT_EQ(got.code, 1000);
  EXPECT_EQ(got.reason, "bye");
}

TEST_F(WebSocketTest, RefusedUpgradeKeepsStatusAndBody) {
  auto d = dial("/refuse", {});
  EXPECT_FALSE(d.socket);
  ASSERT_TRUE(d.refused);
  EXPECT_EQ(d.refused->status, 409);
  EXPECT_EQ(d.refused->body, "stale assignment epoch\n");

  // Of a large or endless refusal body the beginning is read, and the
  // refusal stays one.
  test::CannedHttpServer endless("HTTP/1.1 409 Conflict\r\nContent-Length: 100000000\r\n\r\n" +
                                 std::string(20000, 'x'));
  auto big = io_.run([](std::string url) -> net::Task<WebSocketDialResult> {
    // Named before it is awaited: g++ 12 destroys temporaries of an
    // awaited expression twice.
    WebSocketDialOptions options;
    options.dial.proxy = ProxySettings{};
    co_return co_await dialWebSocket(Context::background(), url, std::move(options));
  }("ws" + endless.url().substr(4) + "/"));
  ASSERT_TRUE(big.refused) << (big.error ? big.error->message() : "");
  EXPECT_EQ(big.refused->status, 409);
  EXPECT_EQ(big.refused->body, std::string(4096, 'x'));
}

TEST_F(WebSocketTest, MessageOverTheReadLimitEndsTheReader) {
  auto d = dial("/", {});
  ASSERT_TRUE(d.socket);
  EXPECT_EQ(d.socket->subprotocol(), "");
  ASSERT_TRUE(io_.run(d.socket->write(std::string(64, 'x'), false)).has_value());
  ASSERT_TRUE(io_.run(d.socket->read()).has_value());
  ASSERT_TRUE(io_.run(d.socket->write(std::string(65, 'x'), false)).has_value());
  // The server closes with "message too big"; the client sees it on its read.
  EXPECT_FALSE(io_.run(d.socket->read()).has_value());
  ASSERT_TRUE(d.socket->closeInfo());
  EXPECT_EQ(d.socket->closeInfo()->code, 1009);
}

// Messages reach the reader whole whatever their size and framing: empty,
// one byte, around the size of one network read, large, and split over
// several frames (some of them empty). The client is a plain Beast stream,
// which can send fragments.
TEST_F(WebSocketTest, MessagesArriveWholeWhateverTheirFraming) {
  namespace beast = boost::beast;
  struct Case {
    std::vector<std::string> frames;
    bool binary;
  };
  const std::vector<Case> cases = {
      {{""}, false},
      {{"x"}, false},
      {{std::string(1, '\0')}, true},
      {{std::string(1535, 'a')}, false},
      {{std::string(1536, 'a')}, false},
      {{std::string(1537, 'a')}, true},
      {{std::string(200 << 10, 'b')}, false},
      {{"", "ab", "", "cdef"}, false},
      {{"a", std::string(5000, 'c'), "z"}, true},
  };
  boost::asio::io_context io;
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
  ws.handshake("127.0.0.1", "/big");
  for (const auto& c : cases) {
    std::string whole;
    ws.binary(c.binary);
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      whole += c.frames[i];
      ws.write_some(i + 1 == c.frames.size(), boost::asio::buffer(c.frames[i]));
    }
    beast::flat_buffer echoed;
    ws.read(echoed);
    EXPECT_EQ(beast::buffers_to_string(echoed.data()), whole) << whole.size();
    EXPECT_EQ(ws.got_binary(), c.binary) << whole.size();
  }
  ws.close(beast::websocket::close_code::normal);
  EXPECT_EQ(ended_.get_future().wait_for(10s), std::future_status::ready);
}

// Writes from many coroutines at once go out whole and in the order they
// were submitted, past the writer's queue depth (the senders beyond it wait
// their turn), and a close queued behind them goes last.
constexpr int kWrites = 200;

TEST_F(WebSocketTest, ConcurrentWritesKeepTheirOrder) {
  auto dialed = dial("/ws", {});
  ASSERT_TRUE(dialed.socket) << dialed.error->message();
  WebSocket& ws = *dialed.socket;
  auto results = io_.run([](WebSocket& socket) -> net::Task<std::vector<bool>> {
    auto outcomes = std::make_shared<std::vector<bool>>();
    auto remaining = std::make_shared<int>(kWrites);
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer finished(executor, std::chrono::steady_clock::time_point::max());
    for (int i = 0; i < kWrites; ++i) {
      boost::asio::co_spawn(
          executor,
          [&socket, i, outcomes, remaining, &finished]() -> net::Task<void> {
            auto w = co_await socket.write("m" + std::to_string(i), false);
            outcomes->push_back(w.has_value());
            if (--*remaining == 0) finished.cancel();
          },
          boost::asio::detached);
    }
    co_await finished.async_wait(net::kNoThrow);
    co_return *outcomes;
  }(ws));
  EXPECT_EQ(results, std::vector<bool>(kWrites, true));
  for (int i = 0; i < kWrites; ++i) {
    auto echoed = io_.run(ws.read());
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->data, "m" + std::to_string(i));
  }
  // The server's session ends before the fixture does.
  EXPECT_TRUE(io_.run(ws.close(1000, "")).has_value());
  EXPECT_EQ(ended_.get_future().wait_for(10s), std::future_status::ready);
}

// A message sent with kNow leaves before its writer's turn of the loop is
// over, with what was queued before it for the end of the turn, in order
// and once: the client's loop is held (the echo server runs on a loop of
// its own) until the echoes of both are back in its socket.
TEST_F(WebSocketTest, SendNowLeavesWithWhatWaitsBeforeTheTurnEnds) {
  test::IoThread clientIo;
  WebSocketDialOptions options;
  options.dial.proxy = ProxySettings{};
  auto dialed = clientIo.run(dialWebSocket(
      Context::background(), "http://127.0.0.1:" + std::to_string(server_->port()) + "/ws",
      options));
  ASSERT_TRUE(dialed.socket) << dialed.error->message();
  WebSocket& ws = *dialed.socket;
  const bool echoedBeforeTheTurnEnded = clientIo.run([](WebSocket& socket) -> net::Task<bool> {
    if (!co_await socket.write("a", false)) co_return false;
    if (!co_await socket.write("b", false, WebSocket::Send::kNow)) co_return false;
    // Two echo frames of three bytes each, without yielding to the loop.
    boost::system::error_code ec;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (socket.lowestSocket()->available(ec) < 6 && !ec &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    co_return !ec && socket.lowestSocket()->available(ec) >= 6;
  }(ws));
  EXPECT_TRUE(echoedBeforeTheTurnEnded);
  for (const char* expected : {"a", "b"}) {
    auto echoed = clientIo.run(ws.read());
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->data, expected);
  }
  // Nothing was sent twice: the next echo is of the next message.
  ASSERT_TRUE(clientIo.run(ws.write("c", false, WebSocket::Send::kNow)).has_value());
  auto echoed = clientIo.run(ws.read());
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->data, "c");
  EXPECT_TRUE(clientIo.run(ws.close(1000, "")).has_value());
  EXPECT_EQ(ended_.get_future().wait_for(10s), std::future_status::ready);
}

// A server stop reaches connections that became WebSocket sessions: the
// server's session ends at once, and so does the client's.
TEST_F(WebSocketTest, ServerStopEndsWebSocketSessions) {
  auto dialed = dial("/ws", {});
  ASSERT_TRUE(dialed.socket) << dialed.error->message();
  auto ended = ended_.get_future();
  server_->stop();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  auto read = io_.run(dialed.socket->read());
  EXPECT_FALSE(read.has_value());
}

net::Task<void> readInto(WebSocket& ws, std::shared_ptr<std::promise<std::string>> read) {
  auto m = co_await ws.read();
  read->set_value(m ? m->data : "failed: " + m.error().message());
}

// Parks a reader on `ws` that reads one message once woken: what came, or
// why nothing did.
std::future<std::string> parkThenRead(WebSocket& ws) {
  auto read = std::make_shared<std::promise<std::string>>();
  auto got = read->get_future();
  net::asio::post(ws.executor(), [&ws, read] {
    ws.whenReadable([&ws, read] {
      net::asio::co_spawn(ws.executor(), readInto(ws, read), net::asio::detached);
    });
  });
  return got;
}

// A reader parked between messages: a message wakes it, a close under way
// waits for the woken reader to read the peer's answer, and an abort wakes
// it to a failed read.
TEST_F(WebSocketTest, ParkedReaderReadsWhatWokeIt) {
  auto d = dial("/", {});
  ASSERT_TRUE(d.socket);
  WebSocket& ws = *d.socket;
  ASSERT_TRUE(io_.run(ws.write("ping me", false)).has_value());
  ASSERT_TRUE(io_.run(ws.read()).has_value());
  ASSERT_TRUE(ws.readWouldWait());

  auto got = parkThenRead(ws);
  EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(io_.run(ws.write("again", false)).has_value());
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "again");

  got = parkThenRead(ws);
  EXPECT_TRUE(io_.run(ws.close(1000, "bye")).has_value());
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const std::string read = got.get();
  EXPECT_EQ(read.rfind("failed: ", 0), 0u) << read;
  ASSERT_TRUE(ws.closeInfo());
  EXPECT_EQ(ws.closeInfo()->code, 1000);

  auto other = dial("/", {});
  ASSERT_TRUE(other.socket);
  got = parkThenRead(*other.socket);
  net::asio::post(other.socket->executor(), [&other] { other.socket->abort(); });
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get().rfind("failed: ", 0), 0u);
}

// A peer that takes the connection and never answers: an ending context
// stops the dial in whichever handshake it waits (TLS or WebSocket), with
// the context's error.
TEST(WebSocketDialTest, EndingContextStopsAWaitingHandshake) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(silent.local_endpoint().port());
  test::IoThread thread;
  for (const std::string scheme : {"ws", "wss"}) {
    const Context ctx = Context::background().child();
    std::jthread canceller([ctx] {
      std::this_thread::sleep_for(200ms);
      ctx.cancel();
    });
    WebSocketDialOptions options;
    options.dial.proxy = ProxySettings{};
    auto d = thread.run(dialWebSocket(ctx, scheme + "://127.0.0.1:" + port + "/", options));
    EXPECT_FALSE(d.socket) << scheme;
    ASSERT_TRUE(d.error) << scheme;
    EXPECT_EQ(d.error->message(), "context canceled") << scheme;
  }
}

}  // namespace
}  // namespace korvo::transport
