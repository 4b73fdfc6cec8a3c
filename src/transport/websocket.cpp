#include "transport/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <optional>

#include "base/strings.h"

namespace korvo::transport {
namespace asio = net::asio;
namespace beast = net::beast;
namespace websocket = beast::websocket;

namespace {

template <typename Stream>
class BeastWebSocket final : public WebSocket {
 public:
  explicit BeastWebSocket(Stream&& next) : ws_(std::move(next)) {}

  websocket::stream<Stream>& ws() { return ws_; }
  void setSubprotocol(std::string p) { subprotocol_ = std::move(p); }

  net::Task<Result<WsMessage>> read() override {
    // The wait for a message holds a one-byte buffer, not one sized for a
    // message: a connection waits most of its life, and a relay holds many.
    // The rest of the message is then read straight into the string handed
    // back.
    WsMessage m;
    char first = 0;
    auto [ec, n] = co_await ws_.async_read_some(asio::buffer(&first, 1), net::kNoThrow);
    if (!ec) {
      m.data.assign(n, first);
      if (!ws_.is_message_done()) {
        auto buffer = asio::dynamic_buffer(m.data);
        std::tie(ec, n) = co_await ws_.async_read(buffer, net::kNoThrow);
      }
    }
    if (ec) {
      if (ec == websocket::error::closed) {
        closed_ = WsCloseInfo{static_cast<std::uint16_t>(ws_.reason().code),
                              std::string(ws_.reason().reason.c_str())};
      }
      co_return fail(net::netError("websocket read", ec));
    }
    m.binary = ws_.got_binary();
    co_return m;
  }

  net::Task<Result<void>> write(std::string data, bool binary) override {
    if (!writing_ && !queue_.ready()) {
      // Nobody is writing: the message goes out from this coroutine, and
      // writes that arrive meanwhile queue up behind it.
      writing_ = true;
      ws_.binary(binary);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(data), net::kNoThrow);
      handOver();
      if (ec) co_return fail(net::netError("websocket write", ec));
      co_return Result<void>{};
    }
    // Named, not a temporary in the await: g++ 12 destroys such temporaries
    // twice.
    Outgoing item{std::move(data), binary, std::nullopt, nullptr};
    auto ec = co_await submit(std::move(item));
    if (ec) co_return fail(net::netError("websocket write", ec));
    co_return Result<void>{};
  }

  net::Task<Result<void>> close(std::uint16_t code, std::string reason) override {
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    Outgoing item{{}, false, std::move(cr), nullptr};
    auto ec = co_await submit(std::move(item));
    if (ec) co_return fail(net::netError("websocket close", ec));
    co_return Result<void>{};
  }

  void abort() override {
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  net::asio::any_io_executor executor() override { return ws_.get_executor(); }
  net::asio::ip::tcp::socket* lowestSocket() override {
    return &beast::get_lowest_layer(ws_).socket();
  }
  std::optional<WsCloseInfo> closeInfo() const override { return closed_; }
  const std::string& subprotocol() const override { return subprotocol_; }

 private:
  // One message or close frame to send, and where its outcome goes.
  using Done = asio::experimental::channel<void(boost::system::error_code)>;
  struct Outgoing {
    std::string data;
    bool binary = false;
    std::optional<websocket::close_reason> close;
    std::shared_ptr<Done> done;
  };
  static constexpr std::size_t kQueueDepth = 64;

  // The stream takes one write (message or close frame) at a time. Writes
  // go into a bounded queue that one writer coroutine drains in order; a
  // full queue holds the sender up. Everything runs on the connection's
  // executor, so plain members suffice.
  net::Task<boost::system::error_code> submit(Outgoing item) {
    auto done = std::make_shared<Done>(ws_.get_executor(), 1);
    item.done = done;
    auto [sent] = co_await queue_.async_send(boost::system::error_code(), std::move(item),
                                              net::kNoThrow);
    if (sent) co_return sent;
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(ws_.get_executor(), drain(), net::logFailure("websocket writer"));
    }
    // The outcome the writer sent, or the channel's own error.
    auto [ec] = co_await done->async_receive(net::kNoThrow);
    co_return ec;
  }

  // After a write: the writer coroutine takes over what queued up
  // meanwhile.
  void handOver() {
    if (queue_.ready()) {
      asio::co_spawn(ws_.get_executor(), drain(), net::logFailure("websocket writer"));
    } else {
      writing_ = false;
    }
  }

  // Writes what is queued, oldest first, and ends when the queue is empty.
  // Every item's sender is still waiting for it, so the socket is alive.
  net::Task<void> drain() {
    for (;;) {
      std::optional<Outgoing> next;
      queue_.try_receive([&](boost::system::error_code, Outgoing item) { next = std::move(item); });
      if (!next) break;
      boost::system::error_code ec;
      if (next->close) {
        std::tie(ec) = co_await ws_.async_close(*next->close, net::kNoThrow);
      } else {
        ws_.binary(next->binary);
        std::tie(ec, std::ignore) =
            co_await ws_.async_write(asio::buffer(next->data), net::kNoThrow);
      }
      next->done->try_send(ec);
    }
    writing_ = false;
  }

  websocket::stream<Stream> ws_;
  std::string subprotocol_;
  std::optional<WsCloseInfo> closed_;
  asio::experimental::channel<void(boost::system::error_code, Outgoing)> queue_{
      ws_.get_executor(), kQueueDepth};
  bool writing_ = false;
};

template <typename Stream>
net::Task<WebSocketDialResult> handshake(const Context& ctx, std::unique_ptr<Stream> stream,
                                         const ParsedURL& url,
                                         const WebSocketDialOptions& options) {
  WebSocketDialResult out;
  auto socket = std::make_unique<BeastWebSocket<Stream>>(std::move(*stream));
  auto& ws = socket->ws();
  // The connection now lives in the WebSocket; an ending context closes it
  // there.
  auto& tcp = beast::get_lowest_layer(ws);
  net::CancelGuard guard(ctx, co_await asio::this_coro::executor, [&tcp] {
    boost::system::error_code ignored;
    tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    tcp.socket().close(ignored);
  });
  if (options.readLimit > 0) ws.read_message_max(options.readLimit);
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    for (const auto& [k, v] : options.headers) req.set(k, v);
    if (!options.subprotocols.empty()) {
      std::string list;
      for (const auto& p : options.subprotocols) list += (list.empty() ? "" : ", ") + p;
      req.set(beast::http::field::sec_websocket_protocol, list);
    }
  }));
  // The stream arms its idle timer when it opens, so the keep-alive is set
  // before the handshake; the handshake itself runs under the dial deadline.
  if (options.idleTimeout.count() > 0) {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = websocket::stream_base::none();
    limits.idle_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        options.idleTimeout);
    limits.keep_alive_pings = true;
    ws.set_option(limits);
  }
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, url.authority(), url.target, net::kNoThrow);
  if (ec) {
    if (ec == websocket::error::upgrade_declined || res.result_int() != 0) {
      out.refused = WebSocketRefusal{static_cast<int>(res.result_int()), res.body()};
      out.error = Error("websocket: bad handshake (status " + std::to_string(res.result_int()) + ")");
    } else {
      out.error = net::netError("websocket handshake", ec);
    }
    co_return out;
  }
  if (auto it = res.find(beast::http::field::sec_websocket_protocol); it != res.end()) {
    socket->setSubprotocol(std::string(it->value()));
  }
  // The dial deadline no longer applies to the established connection; the
  // WebSocket's own keep-alive (armed when the handshake completed) watches
  // it from here on.
  beast::get_lowest_layer(ws).expires_never();
  out.socket = std::move(socket);
  co_return out;
}

}  // namespace

namespace {

net::Task<void> abortAfter(std::shared_ptr<WebSocket> socket,
                           std::shared_ptr<asio::steady_timer> timer) {
  auto [ec] = co_await timer->async_wait(net::kNoThrow);
  if (!ec) socket->abort();
}

}  // namespace

void holdSegments(WebSocket& socket, bool hold) {
  using Cork = asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_CORK>;
  boost::system::error_code ignored;
  if (auto* tcp = socket.lowestSocket()) tcp->set_option(Cork(hold), ignored);
}

net::Task<void> closeWithin(std::shared_ptr<WebSocket> socket, std::uint16_t code,
                            std::string reason, Duration limit) {
  auto timer = std::make_shared<asio::steady_timer>(
      socket->executor(), std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  asio::co_spawn(socket->executor(), abortAfter(socket, timer),
                 net::logFailure("websocket close timer"));
  (void)co_await socket->close(code, std::move(reason));
  timer->cancel();
}

net::Task<WebSocketDialResult> dialWebSocket(const Context& ctx, const std::string& url,
                                             WebSocketDialOptions options) {
  WebSocketDialResult out;
  auto parsed = parseURL(url);
  if (!parsed) {
    out.error = parsed.error();
    co_return out;
  }
  // ws and wss go the same way as http and https, but always as a tunnel
  // when a proxy is used.
  if (parsed->scheme == "http") parsed->scheme = "ws";
  if (parsed->scheme == "https") parsed->scheme = "wss";
  options.dial.allowAbsoluteForm = false;
  if (!options.dial.deadline && options.handshakeTimeout.count() > 0) {
    options.dial.deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                options.handshakeTimeout);
  }
  auto conn = co_await dial(ctx, *parsed, options.dial);
  if (!conn) {
    out.error = conn.error();
    co_return out;
  }
  out = co_await std::visit([&](auto& s) { return handshake(ctx, std::move(s), *parsed, options); },
                            conn->stream);
  if (!out.socket && ctx.done()) out.error = *ctx.err();
  co_return out;
}

template <typename Stream>
net::Task<Result<std::unique_ptr<WebSocket>>> acceptWebSocket(
    Stream stream, const beast::http::request<beast::http::string_body>& request,
    std::string subprotocol, std::size_t readLimit) {
  auto socket = std::make_unique<BeastWebSocket<Stream>>(std::move(stream));
  auto& ws = socket->ws();
  if (readLimit > 0) ws.read_message_max(readLimit);
  if (!subprotocol.empty()) {
    ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
      res.set(beast::http::field::sec_websocket_protocol, subprotocol);
    }));
  }
  beast::get_lowest_layer(ws).expires_never();
  // A silent client gets a ping after 150 s and is dropped after 300 s.
  auto limits = websocket::stream_base::timeout::suggested(beast::role_type::server);
  limits.keep_alive_pings = true;
  ws.set_option(limits);
  auto [ec] = co_await ws.async_accept(request, net::kNoThrow);
  if (ec) co_return fail(net::netError("websocket accept", ec));
  socket->setSubprotocol(std::move(subprotocol));
  co_return std::unique_ptr<WebSocket>(std::move(socket));
}

template net::Task<Result<std::unique_ptr<WebSocket>>> acceptWebSocket<TcpStream>(
    TcpStream, const beast::http::request<beast::http::string_body>&, std::string, std::size_t);
template net::Task<Result<std::unique_ptr<WebSocket>>> acceptWebSocket<TlsStream>(
    TlsStream, const beast::http::request<beast::http::string_body>&, std::string, std::size_t);

}  // namespace korvo::transport
