#include "transport/http_server.h"

#include <poll.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <optional>
#include <vector>

#include "transport/connection.h"

namespace korvo::transport {
namespace asio = net::asio;
namespace beast = net::beast;
namespace http = beast::http;
using asio::ip::tcp;

bool ServerExchange::isWebSocketUpgrade() const {
  return beast::websocket::is_upgrade(request());
}

std::string ServerExchange::path() const {
  const auto target = request().target();
  return std::string(target.substr(0, target.find('?')));
}

std::string ServerExchange::rawQuery() const {
  const auto target = request().target();
  const auto q = target.find('?');
  return q == beast::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

net::Task<void> ServerExchange::reply(int status, std::string body, std::string contentType) {
  ServerResponse res(static_cast<http::status>(status), request().version());
  res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  co_await respond(std::move(res));
}

namespace {

// What a kept-alive connection reads of its next request before the
// header's time limit starts.
constexpr std::size_t kIdleReadBytes = 1024;

// The whole answer to a request whose header could not be read, when the
// reason is the request's: too large, or not HTTP.
std::optional<std::string_view> refusalOf(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) {
    return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
           "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
  }
  const bool malformed =
      ec.category() == http::make_error_code(http::error::bad_method).category() &&
      ((ec.value() >= static_cast<int>(http::error::bad_line_ending) &&
        ec.value() <= static_cast<int>(http::error::bad_obs_fold)) ||
       ec == http::error::multiple_content_length);
  if (!malformed) return std::nullopt;
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
         "close\r\n\r\n400 Bad Request";
}

// Counts a request from its reading to its answer, or to its upgrade: a
// WebSocket session is not a request in progress.
class ActiveRequest {
 public:
  explicit ActiveRequest(std::atomic<std::size_t>& count) : count_(&count) { ++*count_; }
  ~ActiveRequest() { release(); }
  ActiveRequest(const ActiveRequest&) = delete;
  ActiveRequest& operator=(const ActiveRequest&) = delete;
  void release() {
    if (count_ != nullptr) --*count_;
    count_ = nullptr;
  }

 private:
  std::atomic<std::size_t>* count_;
};

// Watches an idle connection, while its request is handled, for the client
// going away: a readiness wait on the socket (nothing is read), then a look
// at what made it ready. A client that sent more (a pipelined request, a
// TLS record) keeps the socket readable; it is then looked at once a second.
class ClientGoneWatch : public std::enable_shared_from_this<ClientGoneWatch> {
 public:
  ClientGoneWatch(tcp::socket& socket, Context ctx)
      : socket_(socket), ctx_(std::move(ctx)), timer_(socket.get_executor()) {}

  void start() { waitReadable(); }
  // On the connection's strand, before the socket can go.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    signal_.emit(asio::cancellation_type::all);
    timer_.cancel();
  }

 private:
  void waitReadable() {
    socket_.async_wait(tcp::socket::wait_read,
                       asio::bind_cancellation_slot(
                           signal_.slot(), [self = shared_from_this()](boost::system::error_code ec) {
                             if (!ec) self->look();
                           }));
  }
  void look() {
    if (stopped_) return;
    pollfd p{};
    p.fd = socket_.native_handle();
    p.events = POLLIN | POLLRDHUP;
    if (::poll(&p, 1, 0) < 0) return;
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      stopped_ = true;
      ctx_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->look();
    });
  }

  tcp::socket& socket_;
  Context ctx_;
  asio::steady_timer timer_;
  asio::cancellation_signal signal_;
  bool stopped_ = false;
};

template <typename Stream>
class Exchange final : public ServerExchange {
 public:
  Exchange(Stream& stream, ServerRequest request, const PeerInfo& peer, std::string remote,
           ActiveRequest& active, std::shared_ptr<tcp::socket*> current, bool tooLarge = false)
      : current_(std::move(current)),
        stream_(stream),
        request_(std::move(request)),
        peer_(peer),
        remote_(std::move(remote)),
        active_(active),
        tooLarge_(tooLarge) {}

  ~Exchange() override { stopWatching(); }

  const ServerRequest& request() const override { return request_; }
  void cancelWhenClientGone(const Context& ctx) override {
    if (watch_ || responded_ || upgraded_ || *current_ == nullptr) return;
    watch_ = std::make_shared<ClientGoneWatch>(**current_, ctx);
    watch_->start();
  }
  const PeerInfo& peer() const override { return peer_; }
  std::string remoteAddress() const override { return remote_; }
  bool bodyTooLarge() const override { return tooLarge_; }

  net::Task<void> respond(ServerResponse response) override {
    if (responded_ || upgraded_) co_return;
    responded_ = true;
    stopWatching();
    response.keep_alive(request_.keep_alive() && !tooLarge_);
    response.prepare_payload();
    if (request_.method() == http::verb::head) {
      // The GET answer's headers, its length included, without the body.
      http::response<http::empty_body> head(response.result(), response.version());
      for (const auto& field : response) head.insert(field.name_string(), field.value());
      http::response_serializer<http::empty_body> sr(head);
      auto [ec, n] = co_await http::async_write_header(stream_, sr, net::kNoThrow);
      if (ec) failed_ = true;
      co_return;
    }
    auto [ec, n] = co_await http::async_write(stream_, response, net::kNoThrow);
    if (ec) failed_ = true;
  }

  net::Task<Result<void>> beginStream(ServerResponse head) override {
    if (responded_ || upgraded_) co_return fail("connection already answered");
    responded_ = true;
    stopWatching();
    streaming_ = true;
    failed_ = true;  // until endStream()
    http::response<http::empty_body> res(head.result(), head.version());
    for (const auto& field : head) {
      if (!beast::iequals(field.name_string(), "content-length")) {
        res.insert(field.name_string(), field.value());
      }
    }
    res.keep_alive(request_.keep_alive() && !tooLarge_);
    const bool headOnly = request_.method() == http::verb::head;
    if (!headOnly) res.chunked(true);
    http::response_serializer<http::empty_body> sr(res);
    auto [ec, n] = co_await http::async_write_header(stream_, sr, net::kNoThrow);
    if (ec) co_return fail(net::netError("write response", ec));
    co_return Result<void>{};
  }

  net::Task<Result<void>> writeStream(std::string_view data) override {
    if (!streaming_) co_return fail("no answer is being streamed");
    if (data.empty() || request_.method() == http::verb::head) co_return Result<void>{};
    auto [ec, n] =
        co_await asio::async_write(stream_, http::make_chunk(asio::buffer(data)), net::kNoThrow);
    if (ec) co_return fail(net::netError("write response", ec));
    co_return Result<void>{};
  }

  net::Task<Result<void>> endStream() override {
    if (!streaming_) co_return fail("no answer is being streamed");
    streaming_ = false;
    if (request_.method() != http::verb::head) {
      auto [ec, n] = co_await asio::async_write(stream_, http::make_chunk_last(), net::kNoThrow);
      if (ec) co_return fail(net::netError("write response", ec));
    }
    failed_ = false;
    co_return Result<void>{};
  }

  net::Task<Result<std::unique_ptr<WebSocket>>> acceptWebSocket(std::string subprotocol,
                                                                std::size_t readLimit) override {
    if (responded_ || upgraded_) co_return fail("connection already answered");
    upgraded_ = true;
    stopWatching();
    active_.release();
    beast::get_lowest_layer(stream_).expires_never();
    auto ws = co_await transport::acceptWebSocket(std::move(stream_), request_,
                                                  std::move(subprotocol), readLimit);
    // The socket lives in the WebSocket now; a server stop must reach it
    // there. The handler holds the WebSocket until it returns to the
    // connection's coroutine, which clears the slot without pausing.
    *current_ = ws ? (*ws)->lowestSocket() : nullptr;
    co_return ws;
  }

  bool responded() const { return responded_; }
  bool upgraded() const { return upgraded_; }
  bool failed() const { return failed_; }

 private:
  void stopWatching() {
    if (watch_) watch_->stop();
    watch_.reset();
  }

  std::shared_ptr<ClientGoneWatch> watch_;
  std::shared_ptr<tcp::socket*> current_;
  Stream& stream_;
  ServerRequest request_;
  const PeerInfo& peer_;
  std::string remote_;
  ActiveRequest& active_;
  bool tooLarge_ = false;
  bool streaming_ = false;
  bool responded_ = false;
  bool upgraded_ = false;
  bool failed_ = false;
};

// After an answer to a request whose body was too large: the client may
// still be sending, so the rest is taken in (and dropped) for a little
// while before the close, which would otherwise reset the connection before
// the client has read the answer. The buffer lives on the heap: in the
// connection's coroutine frame it would weigh on every connection.
template <typename Stream>
net::Task<void> discardRest(Stream& stream) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  std::vector<char> sink(16384);
  for (std::size_t drained = 0; drained < (64u << 20);) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), net::kNoThrow);
    if (rec) break;
    drained += n;
  }
}

}  // namespace

std::shared_ptr<HttpServer> HttpServer::create(asio::any_io_executor executor,
                                               ServerHandler handler,
                                               std::shared_ptr<const ServerTLS> tls,
                                               ServerOptions options) {
  return std::shared_ptr<HttpServer>(
      new HttpServer(std::move(executor), std::move(handler), std::move(tls), options));
}

HttpServer::HttpServer(asio::any_io_executor executor, ServerHandler handler,
                       std::shared_ptr<const ServerTLS> tls, ServerOptions options)
    : executor_(executor),
      handler_(std::move(handler)),
      tls_(std::move(tls)),
      options_(options),
      // The accept loop and the closes that stop it run on one strand: the
      // loop may run on several threads, and an acceptor is not safe to
      // touch from two at once.
      acceptor_(asio::make_strand(executor)) {}

Result<tcp::endpoint> HttpServer::listen(const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  // No host: every address of the machine, IPv6 and IPv4 on one socket,
  // or IPv4 alone where the machine has no IPv6.
  const bool everywhere = host.empty();
  const auto address = everywhere ? asio::ip::address(asio::ip::address_v6::any())
                                  : asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return fail(net::netError("listen tcp " + host, ec));
  tcp::endpoint ep(address, port);
  ec = net::openAcceptor(acceptor_, ep.protocol());
  if (everywhere && !ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
  if (everywhere && ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    ep = tcp::endpoint(asio::ip::address_v4::any(), port);
    ec = net::openAcceptor(acceptor_, ep.protocol());
  }
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(net::netError("listen tcp " + host + ":" + std::to_string(port), ec));
  const auto local = acceptor_.local_endpoint(ec);
  port_ = local.port();
  return local;
}

void HttpServer::start() {
  asio::co_spawn(
      acceptor_.get_executor(), [self = shared_from_this()] { return self->acceptLoop(); },
      net::logFailure("accept connections"));
}

void HttpServer::stopAccepting() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
}

void HttpServer::stop() {
  std::map<std::uint64_t, std::function<void()>> open;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    open.swap(open_);
  }
  asio::post(acceptor_.get_executor(), [self = shared_from_this(), open = std::move(open)] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    for (const auto& [id, closer] : open) closer();
  });
}

std::uint64_t HttpServer::track(std::function<void()> closer) {
  std::lock_guard lock(mu_);
  if (stopped_) {
    closer();
    return 0;
  }
  const std::uint64_t id = nextId_++;
  open_.emplace(id, std::move(closer));
  return id;
}

void HttpServer::untrack(std::uint64_t id) {
  std::lock_guard lock(mu_);
  open_.erase(id);
}

net::Task<void> HttpServer::acceptLoop() {
  const auto& loops = options_.connectionLoops;
  for (;;) {
    // Each connection gets a loop in turn, or a strand of its own: what
    // runs on it (the session's other connections too) stays on one thread
    // at a time. One listener handing out connections keeps the turns even
    // whatever the clients' addresses; the hand-over costs one wake of the
    // loop per connection, nothing per message.
    const asio::any_io_executor home =
        loops.empty() ? asio::make_strand(executor_) : loops[nextLoop_++ % loops.size()];
    auto [ec, socket] = co_await acceptor_.async_accept(home, net::kNoThrow);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        // Out of descriptors: the pending connection stays in the backlog;
        // pause instead of spinning until some close.
        asio::steady_timer pause(executor_, std::chrono::milliseconds(100));
        co_await pause.async_wait(net::kNoThrow);
      }
      continue;
    }
    auto strand = socket.get_executor();
    // The socket's I/O stays on its loop or strand; only its static type
    // forgets it.
    tcp::socket plain(std::move(socket));
    net::prepareAccepted(plain);
    asio::co_spawn(
        strand,
        [self = shared_from_this(), s = std::move(plain)]() mutable {
          return self->serve(std::move(s));
        },
        net::logFailure("serve connection"));
  }
}

net::Task<void> HttpServer::serve(tcp::socket socket) {
  boost::system::error_code ec;
  const auto remoteEp = socket.remote_endpoint(ec);
  const std::string remote = ec ? "" : remoteEp.address().to_string() + ":" + std::to_string(remoteEp.port());
  TcpStream tcp(std::move(socket));
  // The closer must reach the socket wherever it lives now: it moves into
  // the TLS stream, and into the WebSocket of an upgraded connection; stop()
  // runs the closer later, when this coroutine may have ended and its
  // streams be gone.
  auto current = std::make_shared<tcp::socket*>(&tcp.socket());
  // Run on the connection's strand, like everything else that touches it.
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  const std::uint64_t id = track([current, strand] {
    asio::post(strand, [current] {
      if (*current == nullptr) return;
      boost::system::error_code ignored;
      (*current)->shutdown(tcp::socket::shutdown_both, ignored);
      (*current)->close(ignored);
    });
  });
  if (!tls_) {
    co_await serveRequests(tcp, PeerInfo{}, remote, current);
  } else {
    TlsStream tlsStream(std::move(tcp), tls_->context());
    *current = &beast::get_lowest_layer(tlsStream).socket();
    beast::get_lowest_layer(tlsStream).expires_after(options_.headerTimeout);
    auto [hec] = co_await tlsStream.async_handshake(asio::ssl::stream_base::server, net::kNoThrow);
    if (!hec) {
      co_await serveRequests(tlsStream, PeerInfo::fromSSL(tlsStream.native_handle()), remote,
                             current);
    }
    *current = nullptr;
  }
  *current = nullptr;
  untrack(id);
}

template <typename Stream>
net::Task<void> HttpServer::serveRequests(Stream& stream, PeerInfo peer, std::string remote,
                                          std::shared_ptr<tcp::socket*> current) {
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    // A kept-alive connection may wait for its next request as long as it
    // likes; the header's time limit starts with the request's first bytes
    // (the first request's with the connection).
    if (!first && buffer.size() == 0) {
      beast::get_lowest_layer(stream).expires_never();
      auto [rec, rn] =
          co_await stream.async_read_some(buffer.prepare(kIdleReadBytes), net::kNoThrow);
      if (rec) co_return;
      buffer.commit(rn);
    }
    http::request_parser<http::string_body> parser;
    parser.body_limit(options_.bodyLimit);
    beast::get_lowest_layer(stream).expires_after(options_.headerTimeout);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, net::kNoThrow);
    // A declared length over the limit fails already with the header.
    if (hec && hec != http::error::body_limit) {
      // A client that sent too much, or something that is no HTTP, hears
      // why before the connection closes; one that went quiet does not.
      if (const auto answer = refusalOf(hec)) {
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(*answer), net::kNoThrow);
        // What the client still sends is read, so that it reads the answer
        // instead of a reset.
        if (!wec) co_await discardRest(stream);
      }
      co_return;
    }
    beast::get_lowest_layer(stream).expires_never();
    boost::system::error_code bec = hec;
    if (!bec) std::tie(bec, std::ignore) = co_await http::async_read(stream, buffer, parser, net::kNoThrow);
    ActiveRequest active(active_);
    if (bec) {
      if (bec == http::error::body_limit) {
        Exchange<Stream> tooBig(stream, parser.release(), peer, remote, active, current, true);
        if (options_.oversizeToHandler) {
          co_await handler_(tooBig);
          if (tooBig.upgraded()) co_return;
        }
        if (!tooBig.responded()) co_await tooBig.reply(413, "request body too large\n");
        co_await discardRest(stream);
      }
      co_return;
    }
    // An upgraded connection keeps this frame for its whole life: the read
    // buffer goes when nothing past the request is in it.
    if (buffer.size() == 0 && beast::websocket::is_upgrade(parser.get())) buffer.shrink_to_fit();
    Exchange<Stream> exchange(stream, parser.release(), peer, remote, active, current);
    const bool keepAlive = exchange.request().keep_alive();
    co_await handler_(exchange);
    if (exchange.upgraded()) co_return;
    if (!exchange.responded()) co_await exchange.reply(404, "404 page not found\n");
    if (exchange.failed() || !keepAlive) {
      boost::system::error_code ec;
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

}  // namespace korvo::transport
