// The WebSocket reader on whatever a peer sends once the opening handshake
// is done, the way a relay reads its nodes: the input is written to the
// other end of a socket pair, which then ends. Every read ends with a
// message or a failure, a message is within the read limit, a text message
// is UTF-8 (checked against a decoder of our own), the whole thing ends
// without waiting for any timer, and the frame codec's pure parts agree
// with themselves on the same bytes.
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "transport/websocket.h"
#include "transport/websocket_frames.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using korvo::fuzz::check;
namespace ws = korvo::transport::ws;

constexpr std::size_t kReadLimit = 4096;

// The codec alone: a header that parses writes back the same bytes (the
// reserved bits aside), and UTF-8 is judged alike whole and in two pieces.
void checkCodec(std::string_view input) {
  ws::FrameHeader h;
  if (ws::parseHeader(input, h) == ws::HeaderStatus::kComplete) {
    char out[ws::kMaxHeaderBytes];
    const std::size_t n =
        ws::writeHeader(out, h.fin, h.opcode, h.length, h.masked ? &h.mask : nullptr);
    check(n == h.size);
    std::string expected(input.substr(0, n));
    expected[0] = static_cast<char>(expected[0] & ~0x70);
    check(std::string_view(out, n) == expected);
  }
  const bool valid = ws::isValidUtf8(input);
  check(valid == korvo::fuzz::validUTF8(input));
  const std::size_t split = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % input.size();
  ws::Utf8Validator v;
  const bool pieces = v.feed(input.substr(0, split)) && v.feed(input.substr(split));
  check((pieces && v.complete()) == valid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  checkCodec(input);

  static asio::io_context io;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  korvo::transport::TcpStream server(io);
  server.socket().assign(asio::ip::tcp::v4(), fds[0]);
  asio::ip::tcp::socket peer(io);
  peer.assign(asio::ip::tcp::v4(), fds[1]);

  http::request<http::string_body> upgrade{http::verb::get, "/", 11};
  upgrade.set(http::field::host, "relay");
  upgrade.set(http::field::upgrade, "websocket");
  upgrade.set(http::field::connection, "Upgrade");
  upgrade.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  upgrade.set(http::field::sec_websocket_version, "13");

  bool readerDone = false;
  asio::co_spawn(
      io,
      [&]() -> korvo::net::Task<void> {
        auto socket =
            co_await korvo::transport::acceptWebSocket(std::move(server), upgrade, "", kReadLimit);
        check(socket.has_value());
        for (int i = 0; i <= static_cast<int>(size); ++i) {
          auto m = co_await (*socket)->read();
          if (!m) break;
          check(m->data.size() <= kReadLimit);
          if (!m->binary) check(korvo::fuzz::validUTF8(m->data));
        }
        readerDone = true;
      },
      asio::detached);
  // The peer: the input, then the end of its sending; what comes back
  // (the handshake answer, pongs, a close) is read and dropped.
  asio::co_spawn(
      io,
      [&]() -> korvo::net::Task<void> {
        (void)co_await asio::async_write(peer, asio::buffer(input), korvo::net::kNoThrow);
        boost::system::error_code ignored;
        peer.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        char sink[4096];
        for (;;) {
          auto [ec, n] = co_await peer.async_read_some(asio::buffer(sink), korvo::net::kNoThrow);
          if (ec) break;
        }
      },
      asio::detached);
  io.restart();
  io.run_for(std::chrono::seconds(5));
  check(readerDone);
  return 0;
}
