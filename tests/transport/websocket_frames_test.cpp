#include "transport/websocket_frames.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "support/io_thread.h"
#include "transport/websocket.h"

namespace korvo::transport {
namespace {

using namespace std::chrono_literals;
using ws::HeaderStatus;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(WebSocketFramesTest, HeadersReadAsTheyWereWritten) {
  const std::array<std::uint8_t, 4> mask{1, 2, 3, 4};
  for (std::uint64_t length : {0ull, 1ull, 125ull, 126ull, 65535ull, 65536ull, 1ull << 32}) {
    for (bool masked : {false, true}) {
      char buf[ws::kMaxHeaderBytes];
      const std::size_t size =
          ws::writeHeader(buf, true, ws::kBinary, length, masked ? &mask : nullptr);
      ws::FrameHeader h;
      // Every shorter prefix is incomplete.
      for (std::size_t cut = 0; cut < size; ++cut) {
        EXPECT_EQ(ws::parseHeader(std::string_view(buf, cut), h), HeaderStatus::kIncomplete);
      }
      ASSERT_EQ(ws::parseHeader(std::string_view(buf, size), h), HeaderStatus::kComplete);
      EXPECT_TRUE(h.fin);
      EXPECT_EQ(h.opcode, ws::kBinary);
      EXPECT_EQ(h.rsv, 0);
      EXPECT_EQ(h.length, length);
      EXPECT_EQ(h.size, size);
      EXPECT_EQ(h.masked, masked);
      if (masked) {
        EXPECT_EQ(h.mask, mask);
      }
    }
  }
}

TEST(WebSocketFramesTest, LengthsNotInTheirShortestFormAreMalformed) {
  ws::FrameHeader h;
  const std::string cases[] = {
      bytes({0x82, 126, 0, 125}),                        // 16 bits for what fits in 7
      bytes({0x82, 127, 0, 0, 0, 0, 0, 0, 0xff, 0xff}),  // 64 bits for 16
      bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}),     // the top bit set
  };
  for (const auto& c : cases) EXPECT_EQ(ws::parseHeader(c, h), HeaderStatus::kMalformed);
  ASSERT_EQ(ws::parseHeader(bytes({0xC1, 0x05}), h), HeaderStatus::kComplete);
  EXPECT_EQ(h.rsv, 0x40);
  EXPECT_EQ(h.opcode, ws::kText);
}

TEST(WebSocketFramesTest, MaskingFromAnyOffsetUndoesItself) {
  const std::array<std::uint8_t, 4> mask{0x37, 0xfa, 0x21, 0x3d};
  std::string plain;
  // Long enough for blocks of 16 bytes, words and single bytes from any
  // offset.
  for (int i = 0; i < 101; ++i) plain += static_cast<char>(i * 7);
  std::string whole = plain;
  ws::applyMask(whole.data(), whole.size(), mask, 0);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    ASSERT_EQ(static_cast<std::uint8_t>(whole[i]),
              static_cast<std::uint8_t>(plain[i]) ^ mask[i % 4]);
  }
  // The same bytes masked in two pieces, the second one from its offset.
  for (std::size_t split = 0; split <= plain.size(); ++split) {
    std::string pieces = plain;
    ws::applyMask(pieces.data(), split, mask, 0);
    ws::applyMask(pieces.data() + split, pieces.size() - split, mask, split);
    EXPECT_EQ(pieces, whole) << split;
  }
  ws::applyMask(whole.data(), whole.size(), mask, 0);
  EXPECT_EQ(whole, plain);
}

TEST(WebSocketFramesTest, Utf8ByTheRulesAndAcrossAnySplit) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii, long enough for whole words", true},
      {"\xc3\xa9t\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xed\x9f\xbf", true},       // U+D7FF
      {"\xc0\x80", false},          // overlong
      {"\xe0\x80\x80", false},      // overlong
      {"\xf0\x80\x80\x80", false},  // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},
      {"abc\xc3", false},  // cut inside a character
      {"\xc3\x28", false},
      {"abcdefgh\xff", false},
      // Past the runs of ASCII taken 32 bytes at a time.
      {std::string(70, 'a') + "\xc3\xa9" + std::string(40, 'b'), true},
      {std::string(33, 'a') + "\xff" + std::string(40, 'b'), false},
      {std::string(64, 'a') + "\xed\xa0\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ws::isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
    for (std::size_t split = 0; split <= c.text.size(); ++split) {
      ws::Utf8Validator v;
      const bool fed = v.feed(std::string_view(c.text).substr(0, split)) &&
                       v.feed(std::string_view(c.text).substr(split));
      EXPECT_EQ(fed && v.complete(), c.valid) << testing::PrintToString(c.text) << " at " << split;
    }
  }
}

TEST(WebSocketFramesTest, ClosePayloads) {
  EXPECT_EQ(ws::parseClosePayload("")->code, 0);
  EXPECT_FALSE(ws::parseClosePayload(bytes({0x03})));
  auto normal = ws::parseClosePayload(bytes({0x03, 0xe8}) + "bye");
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->code, 1000);
  EXPECT_EQ(normal->reason, "bye");
  for (int code : {999, 1004, 1005, 1006, 1015, 2999, 5000}) {
    EXPECT_FALSE(ws::parseClosePayload(bytes({code >> 8, code & 0xff}))) << code;
  }
  for (int code : {1001, 1003, 1007, 1011, 1014, 3000, 4999}) {
    EXPECT_TRUE(ws::parseClosePayload(bytes({code >> 8, code & 0xff}))) << code;
  }
  EXPECT_FALSE(ws::parseClosePayload(bytes({0x03, 0xe8, 0xc3})));
  EXPECT_EQ(ws::closePayload(0, "ignored"), "");
  EXPECT_EQ(ws::closePayload(1005, "ignored"), "");
  // A long reason is cut to fit a control frame, never inside a character.
  const std::string reason = "x" + std::string(100, 'y') + std::string(21, 'z') + "\xc3\xa9";
  const std::string payload = ws::closePayload(1001, reason);
  EXPECT_EQ(payload.size(), 2 + 122u);
  EXPECT_TRUE(ws::parseClosePayload(payload));
}

TEST(WebSocketFramesTest, AcceptKeyOfTheStandardsExample) {
  EXPECT_EQ(ws::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A WebSocket server written by hand on a plain socket, for what a
// well-behaved library peer would never do.
class RawServer {
 public:
  RawServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  // Accepts one connection, answers its handshake followed at once by
  // `early`, then hands the socket to `then`.
  void serve(std::string early, std::function<void(boost::asio::ip::tcp::socket&)> then) {
    thread_ = std::jthread([this, early, then] {
      boost::asio::ip::tcp::socket s(io_);
      acceptor_.accept(s);
      boost::asio::streambuf request;
      boost::asio::read_until(s, request, "\r\n\r\n");
      std::string text(boost::asio::buffers_begin(request.data()),
                       boost::asio::buffers_end(request.data()));
      const auto at = text.find("Sec-WebSocket-Key: ") + 19;
      const std::string key = text.substr(at, text.find("\r\n", at) - at);
      const std::string answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          ws::acceptKey(key) + "\r\n\r\n" + early;
      boost::asio::write(s, boost::asio::buffer(answer));
      then(s);
    });
  }

  // Our client's connection to it, with no proxy and the keep-alive given.
  WebSocketDialResult dial(test::IoThread& io, Duration idleTimeout = Duration(0)) const {
    WebSocketDialOptions options;
    options.dial.proxy = ProxySettings{};
    options.idleTimeout = idleTimeout;
    return io.run(dialWebSocket(Context::background(), url(), options));
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::jthread thread_;
};

std::string frame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
  char header[ws::kMaxHeaderBytes];
  const std::size_t n = ws::writeHeader(header, fin, opcode, payload.size(), nullptr);
  return std::string(header, n) + std::string(payload);
}

// Reads one frame the client sent and unmasks it.
std::pair<std::uint8_t, std::string> readFrame(boost::asio::ip::tcp::socket& s) {
  std::string head(2, '\0');
  boost::asio::read(s, boost::asio::buffer(head));
  ws::FrameHeader h;
  while (ws::parseHeader(head, h) == HeaderStatus::kIncomplete) {
    char c;
    boost::asio::read(s, boost::asio::buffer(&c, 1));
    head += c;
  }
  std::string payload(h.length, '\0');
  boost::asio::read(s, boost::asio::buffer(payload));
  EXPECT_TRUE(h.masked);
  ws::applyMask(payload.data(), payload.size(), h.mask, 0);
  return {h.opcode, payload};
}

// What the server sends with its handshake answer is not lost, fragments
// and pings between them arrive as one message and a pong, and the client's
// answer to a close carries the server's code.
TEST(WebSocketEngineTest, EarlyFramesFragmentsPingsAndCloseEcho) {
  RawServer server;
  std::promise<std::vector<std::pair<std::uint8_t, std::string>>> seen;
  server.serve(frame(ws::kText, "early") + frame(ws::kText, "frag", false) +
                   frame(ws::kPing, "p1") + frame(ws::kContinuation, "mented"),
               [&](boost::asio::ip::tcp::socket& s) {
                 std::vector<std::pair<std::uint8_t, std::string>> got;
                 got.push_back(readFrame(s));  // the pong
                 got.push_back(readFrame(s));  // a message from the client
                 const std::string close = frame(ws::kClose, bytes({0x0f, 0xa0}) + "done");
                 boost::asio::write(s, boost::asio::buffer(close));
                 got.push_back(readFrame(s));  // the echo of the close
                 seen.set_value(got);
               });
  test::IoThread io;
  auto d = server.dial(io);
  ASSERT_TRUE(d.socket) << d.error->message();
  EXPECT_EQ(io.run(d.socket->read())->data, "early");
  EXPECT_EQ(io.run(d.socket->read())->data, "fragmented");
  ASSERT_TRUE(io.run(d.socket->write("from client", false)));
  auto end = io.run(d.socket->read());
  EXPECT_FALSE(end);
  ASSERT_TRUE(d.socket->closeInfo());
  EXPECT_EQ(d.socket->closeInfo()->code, 4000);
  EXPECT_EQ(d.socket->closeInfo()->reason, "done");
  auto got = seen.get_future().get();
  ASSERT_EQ(got.size(), 3u);
  using Frame = std::pair<std::uint8_t, std::string>;
  EXPECT_EQ(got[0], Frame(ws::kPong, "p1"));
  EXPECT_EQ(got[1], Frame(ws::kText, "from client"));
  EXPECT_EQ(got[2], Frame(ws::kClose, bytes({0x0f, 0xa0})));
}

// A close started between two reads reads the peer's answer itself and
// drops the whole messages still on their way before it; the close
// succeeds, and a later read reports the end.
TEST(WebSocketEngineTest, CloseBetweenReadsDropsMessagesInFlight) {
  RawServer server;
  server.serve(frame(ws::kText, "m1") + frame(ws::kText, "m2") + frame(ws::kBinary, "m3"),
               [](boost::asio::ip::tcp::socket& s) {
                 const auto closing = readFrame(s);
                 EXPECT_EQ(closing.first, ws::kClose);
                 const std::string answer = frame(ws::kClose, closing.second);
                 boost::asio::write(s, boost::asio::buffer(answer));
               });
  test::IoThread io;
  auto d = server.dial(io);
  ASSERT_TRUE(d.socket);
  EXPECT_EQ(io.run(d.socket->read())->data, "m1");
  auto closed = io.run(d.socket->close(1000, "done"));
  EXPECT_TRUE(closed.has_value()) << closed.error().message();
  EXPECT_EQ(d.socket->closeInfo()->code, 1000);
  EXPECT_FALSE(io.run(d.socket->read()).has_value());
}

// A peer that stops answering is pinged after half the idle limit and
// given up after all of it.
TEST(WebSocketEngineTest, KeepAlivePingsThenGivesUpOnASilentPeer) {
  RawServer server;
  std::promise<std::uint8_t> pinged;
  std::promise<void> release;
  server.serve("", [&](boost::asio::ip::tcp::socket& s) {
    pinged.set_value(readFrame(s).first);
    release.get_future().wait();
  });
  test::IoThread io;
  auto d = server.dial(io, 800ms);
  ASSERT_TRUE(d.socket);
  const auto started = std::chrono::steady_clock::now();
  auto read = io.run(d.socket->read());
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("timeout"), std::string::npos) << read.error().message();
  EXPECT_GE(waited, 500ms);
  EXPECT_EQ(pinged.get_future().get(), ws::kPing);
  release.set_value();
}

// Silence counts only while a read waits: an owner that does not read for
// longer than the idle period keeps its connection, and several small
// messages written in one turn of the loop all arrive, in order.
TEST(WebSocketEngineTest, OwnerNotReadingIsNotGivenUpAndSmallWritesArriveInOrder) {
  RawServer server;
  std::promise<std::vector<std::string>> seen;
  std::promise<void> late;
  server.serve("", [&](boost::asio::ip::tcp::socket& s) {
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) got.push_back(readFrame(s).second);
    seen.set_value(got);
    late.get_future().wait();
    boost::asio::write(s, boost::asio::buffer(frame(ws::kText, "late")));
    readFrame(s);  // the client's close
  });
  test::IoThread io;
  auto d = server.dial(io, 400ms);
  ASSERT_TRUE(d.socket);
  io.run([](WebSocket* w) -> net::Task<void> {
    for (const char* text : {"one", "two", "three"}) {
      std::string message(text);
      (void)co_await w->write(std::move(message), false);
    }
  }(d.socket.get()));
  EXPECT_EQ(seen.get_future().get(), (std::vector<std::string>{"one", "two", "three"}));
  std::this_thread::sleep_for(1200ms);  // three idle periods without a read
  late.set_value();
  auto read = io.run(d.socket->read());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->data, "late");
  (void)io.run(d.socket->close(1000, ""));
}

// Small messages written faster than a slow peer reads them (a frame at a
// time, a system call for each part), far more than the kernel holds: each
// batch goes as far as the socket takes it at once and the rest waits for
// the socket, so that every message arrives whole and in order.
TEST(WebSocketEngineTest, SmallMessagesBeyondWhatTheKernelHoldsArriveInOrder) {
  constexpr int kMessages = 12000;
  const std::string body(700, 'b');
  RawServer server;
  std::promise<int> inOrder;
  server.serve("", [&](boost::asio::ip::tcp::socket& s) {
    int i = 0;
    for (; i < kMessages; ++i) {
      if (readFrame(s).second != std::to_string(i) + body) break;
    }
    inOrder.set_value(i);
  });
  test::IoThread io;
  auto d = server.dial(io);
  ASSERT_TRUE(d.socket);
  std::promise<bool> wrote;
  boost::asio::co_spawn(
      d.socket->executor(),
      [](WebSocket* w, const std::string& text, std::promise<bool>& done) -> net::Task<void> {
        bool ok = true;
        for (int i = 0; i < kMessages && ok; ++i) {
          ok = (co_await w->write(std::to_string(i) + text, false)).has_value();
        }
        done.set_value(ok);
      }(d.socket.get(), body, wrote),
      boost::asio::detached);
  auto done = wrote.get_future();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  auto seen = inOrder.get_future();
  ASSERT_EQ(seen.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(seen.get(), kMessages);
  d.socket->abort();
}

}  // namespace
}  // namespace korvo::transport
