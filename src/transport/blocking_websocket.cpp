#include "transport/blocking_websocket.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace korvo::transport {
namespace asio = net::asio;

namespace {

// Closes normally, and aborts if the peer has not answered in time.
net::Task<void> closeGracefully(std::shared_ptr<WebSocket> socket) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::seconds(2));
  timer->async_wait([socket](boost::system::error_code ec) {
    if (!ec) socket->abort();
  });
  (void)co_await socket->close(1000, "");
  timer->cancel();
}

// Runs the operation on the loop. When `ctx` ends, a read turns into a
// normal close; when the deadline passes, the socket is aborted. Waits for
// the operation to finish in every case, so that no operation is left
// pending on the socket when this returns.
template <typename T>
Result<T> runGuarded(IoRuntime& runtime, const std::shared_ptr<WebSocket>& socket,
                     net::Task<Result<T>> op, const Context& ctx, bool closeOnDone,
                     std::optional<std::chrono::steady_clock::time_point> deadline,
                     std::string_view deadlineText) {
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  asio::co_spawn(runtime.executor(), std::move(op),
                 [promise](std::exception_ptr e, Result<T> value) {
                   promise->set_value(
                       e ? Result<T>(fail(net::exceptionError("websocket operation", e)))
                         : std::move(value));
                 });
  const auto abortSocket = [socket, ex = runtime.executor()] {
    asio::post(ex, [socket] { socket->abort(); });
  };
  ContextRegistration reg;
  if (closeOnDone) {
    reg = ctx.onDone([socket, ex = runtime.executor()] {
      asio::co_spawn(ex, closeGracefully(socket), net::logFailure("websocket close"));
    });
  }
  bool timedOut = false;
  if (deadline && future.wait_until(*deadline) != std::future_status::ready) {
    timedOut = true;
    abortSocket();
  }
  Result<T> out = future.get();
  reg.reset();
  if (out) return out;
  if (timedOut) return fail(std::string(deadlineText));
  if (closeOnDone) {
    if (auto e = ctx.err()) return fail(*e);
  }
  return out;
}

}  // namespace

BlockingWebSocket::BlockingWebSocket(IoRuntime& runtime, std::unique_ptr<WebSocket> socket)
    : runtime_(runtime), socket_(std::move(socket)) {}

BlockingWebSocket::~BlockingWebSocket() { abort(); }

Result<WsMessage> BlockingWebSocket::read(const Context& ctx) {
  auto socket = socket_;
  return runGuarded<WsMessage>(
      runtime_, socket_, [socket]() { return socket->read(); }(), ctx, true, std::nullopt, "");
}

Result<void> BlockingWebSocket::write(const Context& ctx, std::string data, bool binary,
                                      std::chrono::steady_clock::time_point deadline) {
  if (auto e = ctx.err()) return fail(*e);
  auto socket = socket_;
  return runGuarded<void>(
      runtime_, socket_,
      [](std::shared_ptr<WebSocket> s, std::string d, bool b) -> net::Task<Result<void>> {
        co_return co_await s->write(std::move(d), b);
      }(socket, std::move(data), binary),
      ctx, false, deadline, "websocket write: i/o timeout");
}

net::Task<Result<void>> BlockingWebSocket::writeFromLoop(std::string data, bool binary,
                                                         Duration limit) {
  auto socket = socket_;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor,
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  bool timedOut = false;
  timer.async_wait([socket, &timedOut](boost::system::error_code ec) {
    if (ec) return;
    timedOut = true;
    socket->abort();
  });
  auto written = co_await socket->write(std::move(data), binary);
  timer.cancel();
  if (!written && timedOut) co_return fail("websocket write: i/o timeout");
  co_return written;
}

void BlockingWebSocket::close(std::uint16_t code, const std::string& reason, Duration limit) {
  auto socket = socket_;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  (void)runGuarded<void>(
      runtime_, socket_,
      [](std::shared_ptr<WebSocket> s, std::uint16_t c, std::string r) -> net::Task<Result<void>> {
        co_return co_await s->close(c, std::move(r));
      }(socket, code, reason),
      Context::background(), false, deadline, "websocket close: i/o timeout");
  abort();
}

void BlockingWebSocket::abort() {
  auto socket = socket_;
  asio::post(runtime_.executor(), [socket] { socket->abort(); });
}

}  // namespace korvo::transport
