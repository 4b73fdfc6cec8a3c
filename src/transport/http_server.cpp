#include "transport/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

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

template <typename Stream>
class Exchange final : public ServerExchange {
 public:
  Exchange(Stream& stream, ServerRequest request, const PeerInfo& peer, std::string remote)
      : stream_(stream), request_(std::move(request)), peer_(peer), remote_(std::move(remote)) {}

  const ServerRequest& request() const override { return request_; }
  const PeerInfo& peer() const override { return peer_; }
  std::string remoteAddress() const override { return remote_; }

  net::Task<void> respond(ServerResponse response) override {
    if (responded_ || upgraded_) co_return;
    responded_ = true;
    response.keep_alive(request_.keep_alive());
    response.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream_, response, net::kNoThrow);
    if (ec) failed_ = true;
  }

  net::Task<Result<std::unique_ptr<WebSocket>>> acceptWebSocket(std::string subprotocol,
                                                                std::size_t readLimit) override {
    if (responded_ || upgraded_) co_return fail("connection already answered");
    upgraded_ = true;
    beast::get_lowest_layer(stream_).expires_never();
    co_return co_await transport::acceptWebSocket(std::move(stream_), request_,
                                                  std::move(subprotocol), readLimit);
  }

  bool responded() const { return responded_; }
  bool upgraded() const { return upgraded_; }
  bool failed() const { return failed_; }

 private:
  Stream& stream_;
  ServerRequest request_;
  const PeerInfo& peer_;
  std::string remote_;
  bool responded_ = false;
  bool upgraded_ = false;
  bool failed_ = false;
};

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
      acceptor_(executor) {}

Result<tcp::endpoint> HttpServer::listen(const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return fail(net::netError("listen tcp " + host, ec));
  const tcp::endpoint ep(address, port);
  ec = net::openAcceptor(acceptor_, ep.protocol());
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(net::netError("listen tcp " + host + ":" + std::to_string(port), ec));
  const auto local = acceptor_.local_endpoint(ec);
  port_ = local.port();
  return local;
}

void HttpServer::start() {
  asio::co_spawn(executor_, [self = shared_from_this()] { return self->acceptLoop(); },
                 asio::detached);
}

void HttpServer::stop() {
  std::map<std::uint64_t, std::function<void()>> open;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    open.swap(open_);
  }
  asio::post(executor_, [self = shared_from_this(), open = std::move(open)] {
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
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(net::kNoThrow);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      continue;  // a failed accept (e.g. out of descriptors) ends only that connection
    }
    net::setCloseOnExec(socket);
    asio::co_spawn(
        executor_,
        [self = shared_from_this(), s = std::move(socket)]() mutable {
          return self->serve(std::move(s));
        },
        asio::detached);
  }
}

net::Task<void> HttpServer::serve(tcp::socket socket) {
  boost::system::error_code ec;
  const auto remoteEp = socket.remote_endpoint(ec);
  const std::string remote = ec ? "" : remoteEp.address().to_string() + ":" + std::to_string(remoteEp.port());
  TcpStream tcp(std::move(socket));
  // The closer must reach the socket wherever it lives now: it moves into
  // the TLS stream, and stop() runs the closer later on the executor, when
  // this coroutine may have ended and its streams be gone.
  auto current = std::make_shared<tcp::socket*>(&tcp.socket());
  const std::uint64_t id = track([current] {
    if (*current == nullptr) return;
    boost::system::error_code ignored;
    (*current)->shutdown(tcp::socket::shutdown_both, ignored);
    (*current)->close(ignored);
  });
  if (!tls_) {
    co_await serveRequests(tcp, PeerInfo{}, remote);
  } else {
    TlsStream tlsStream(std::move(tcp), tls_->asioContext());
    *current = &beast::get_lowest_layer(tlsStream).socket();
    beast::get_lowest_layer(tlsStream).expires_after(options_.headerTimeout);
    auto [hec] = co_await tlsStream.async_handshake(asio::ssl::stream_base::server, net::kNoThrow);
    if (!hec) {
      co_await serveRequests(tlsStream, PeerInfo::fromSSL(tlsStream.native_handle()), remote);
    }
    *current = nullptr;
  }
  *current = nullptr;
  untrack(id);
}

template <typename Stream>
net::Task<void> HttpServer::serveRequests(Stream& stream, PeerInfo peer, std::string remote) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(options_.bodyLimit);
    beast::get_lowest_layer(stream).expires_after(options_.headerTimeout);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, net::kNoThrow);
    if (hec) co_return;
    beast::get_lowest_layer(stream).expires_never();
    auto [bec, bn] = co_await http::async_read(stream, buffer, parser, net::kNoThrow);
    if (bec) {
      if (bec == http::error::body_limit) {
        Exchange<Stream> tooBig(stream, parser.release(), peer, remote);
        co_await tooBig.reply(413, "request body too large\n");
      }
      co_return;
    }
    Exchange<Stream> exchange(stream, parser.release(), peer, remote);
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
