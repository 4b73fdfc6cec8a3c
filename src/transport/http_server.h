// A small HTTP/1.1 server over plain TCP or TLS: one coroutine per
// connection (each on a strand of its own, so the event loop may run on
// several threads, or spread over loops of one thread each), a time limit for reading each request header, a body
// limit, HEAD answered from the GET answer without its body, WebSocket
// upgrades handed to the handler, and a stop that closes every connection
// without waiting for long-lived sessions.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/net.h"
#include "transport/tls.h"
#include "transport/websocket.h"

namespace korvo::transport {

using ServerRequest = boost::beast::http::request<boost::beast::http::string_body>;
using ServerResponse = boost::beast::http::response<boost::beast::http::string_body>;

// One request on a connection, as the handler sees it.
class ServerExchange {
 public:
  virtual ~ServerExchange() = default;
  virtual const ServerRequest& request() const = 0;
  virtual const PeerInfo& peer() const = 0;
  virtual std::string remoteAddress() const = 0;
  // The body went past the server's limit (only with oversizeToHandler):
  // request().body() holds what was read, and the connection closes after
  // the answer.
  virtual bool bodyTooLarge() const { return false; }
  bool isWebSocketUpgrade() const;
  // The request target split into path and raw query.
  std::string path() const;
  std::string rawQuery() const;

  // Until the answer begins (or the connection is taken over), `ctx` is
  // cancelled as soon as the client closes its side of the connection or
  // the connection breaks. Bytes the client sent ahead are left for the
  // server to read.
  virtual void cancelWhenClientGone(const Context& ctx) { (void)ctx; }

  virtual net::Task<void> respond(ServerResponse response) = 0;
  // An answer whose body follows piece by piece, each sent as it is given
  // (chunked; only the headers for HEAD). `head` holds status and headers.
  // A stream that is not ended closes the connection, so the client sees
  // the body cut short.
  virtual net::Task<Result<void>> beginStream(ServerResponse head) = 0;
  virtual net::Task<Result<void>> writeStream(std::string_view data) = 0;
  virtual net::Task<Result<void>> endStream() = 0;
  net::Task<void> reply(int status, std::string body,
                        std::string contentType = "text/plain; charset=utf-8");
  // Takes the connection over as a WebSocket; after this nothing more is
  // read as HTTP from it.
  virtual net::Task<Result<std::unique_ptr<WebSocket>>> acceptWebSocket(std::string subprotocol,
                                                                        std::size_t readLimit) = 0;
};

using ServerHandler = std::function<net::Task<void>(ServerExchange&)>;

struct ServerOptions {
  Duration headerTimeout = std::chrono::seconds(10);
  std::size_t bodyLimit = 32u << 20;
  // A body over the limit still reaches the handler (bodyTooLarge() says
  // so) instead of a plain 413.
  bool oversizeToHandler = false;
  // Event loops that each run on one thread (EventLoops): each accepted
  // connection goes to the next of them in turn and lives there without a
  // strand. Empty: every connection gets a strand of the server's executor.
  std::vector<net::asio::any_io_executor> connectionLoops;
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  static std::shared_ptr<HttpServer> create(net::asio::any_io_executor executor,
                                            ServerHandler handler,
                                            std::shared_ptr<const ServerTLS> tls = nullptr,
                                            ServerOptions options = {});
  // Binds and listens; port 0 picks a free port. An empty host is every
  // address of the machine (IPv6 and IPv4 on one socket where it can).
  Result<net::asio::ip::tcp::endpoint> listen(const std::string& host, std::uint16_t port);
  // Starts accepting on the executor.
  void start();
  // Stops accepting and closes every open connection. Safe from any thread.
  void stop();
  // Stops accepting; connections in progress go on. Safe from any thread.
  void stopAccepting();
  // Requests read and not yet answered (WebSocket sessions do not count).
  std::size_t activeRequests() const { return active_.load(); }
  std::uint16_t port() const { return port_; }

 private:
  HttpServer(net::asio::any_io_executor executor, ServerHandler handler,
             std::shared_ptr<const ServerTLS> tls, ServerOptions options);
  net::Task<void> acceptLoop();
  net::Task<void> serve(net::asio::ip::tcp::socket socket);
  template <typename Stream>
  net::Task<void> serveRequests(Stream& stream, PeerInfo peer, std::string remote,
                                std::shared_ptr<net::asio::ip::tcp::socket*> current);
  std::uint64_t track(std::function<void()> closer);
  void untrack(std::uint64_t id);

  net::asio::any_io_executor executor_;
  ServerHandler handler_;
  std::shared_ptr<const ServerTLS> tls_;
  ServerOptions options_;
  net::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::size_t nextLoop_ = 0;  // on the acceptor's strand
  std::atomic<std::size_t> active_{0};
  std::mutex mu_;
  bool stopped_ = false;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::function<void()>> open_;
};

}  // namespace korvo::transport
