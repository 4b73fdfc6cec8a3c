/*
 * Opens and tunes TCP sockets for Asio, and holds small helpers for coroutines. Sockets and
 * acceptors are created by hand with close-on-exec set and then given to their Asio object;
 * accepted connections get the same flag afterwards. Connection sockets also have Nagle's delay
 * turned off, and keep-alive limits can be put on one that is already open. The remaining helpers
 * turn exceptions into errors or log lines and provide a sleep that a context can cut short.
 */
#include "transport/net.h"

#include "base/logger.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace korvo::net {

namespace {

// The flag is part of the socket call itself, so a process started by another thread at that
// moment cannot inherit the descriptor. `ec` is written only on failure, when the result is
// negative.
int cloexecSocket(const asio::ip::tcp& protocol, boost::system::error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) ec.assign(errno, boost::system::system_category());
  return fd;
}

template <typename Socket>
boost::system::error_code openCloexec(Socket& socket, const asio::ip::tcp& protocol) {
  boost::system::error_code ec;
  const int fd = cloexecSocket(protocol, ec);
  if (ec) return ec;
  socket.assign(protocol, fd, ec);
  // The Asio object owns the descriptor only once assign succeeds; until then it has to be closed
  // here or it would leak.
  if (ec) ::close(fd);
  return ec;
}

// Messages go out as they are written: waiting to fill a segment (Nagle)
// holds a small message back until the peer acknowledges the one before,
// which a request-and-answer protocol pays for on every exchange.
void setNoDelay(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace

boost::system::error_code openSocket(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol) {
  const auto ec = openCloexec(socket, protocol);
  if (!ec) setNoDelay(socket);
  return ec;
}

// Splits `limit` so that a silent peer is given up at about that time: half of it idle, then four
// probes an eighth apart. For 40 s that is 20 s idle plus 4 probes at 5 s. Whole seconds are used,
// and never less than 1, because the kernel refuses 0; very short limits therefore stretch. The
// user timeout covers the other case, sent data that stays unacknowledged, and takes milliseconds.
void giveUpUnansweredConnection(asio::ip::tcp::socket& socket, Duration limit) {
  const auto seconds = [](Duration d) {
    return static_cast<int>(std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
  };
  const int fd = socket.native_handle();
  const int on = 1;
  const int idle = seconds(limit / 2);
  const int interval = seconds(limit / 8);
  const int probes = 4;
  const auto userTimeout = static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  // Best effort: a socket that refuses an option keeps the WebSocket's
  // own keep-alive.
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

boost::system::error_code openAcceptor(asio::ip::tcp::acceptor& acceptor,
                                       const asio::ip::tcp& protocol) {
  return openCloexec(acceptor, protocol);
}

void prepareAccepted(asio::ip::tcp::socket& socket) {
  const int fd = socket.native_handle();
  // Reads the present descriptor flags first so that adding close-on-exec keeps the others.
  if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  setNoDelay(socket);
}

// `e` must hold an exception, as rethrowing a null pointer is undefined; logFailure tests for that
// before it calls this. Rethrowing is the way to get at the message.
Error exceptionError(std::string_view what, const std::exception_ptr& e) {
  std::string text(what);
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text += ": ";
    text += ex.what();
  } catch (...) {
    text += ": unknown exception";
  }
  return Error(std::move(text));
}

// The returned function fits as a co_spawn completion handler: it receives a null pointer when the
// task ended normally and then logs nothing.
std::function<void(std::exception_ptr)> logFailure(std::string what) {
  return [what = std::move(what)](std::exception_ptr e) {
    if (e) log::error("background task failed", {{"task", what}, {"err", exceptionError(what, e)}});
  };
}

Task<Result<void>> sleepFor(const Context& ctx, Duration d) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::duration_cast<asio::steady_timer::duration>(d));
  // Declared after the timer so that it is destroyed first, while the timer its callback refers to
  // still exists.
  CancelGuard guard(ctx, executor, [&timer] { timer.cancel(); });
  co_await timer.async_wait(kNoThrow);
  // The context decides the result, not how the wait ended: if it is cancelled by the time the
  // coroutine resumes, its error is returned even when the timer ran its full time.
  if (auto e = ctx.err()) co_return fail(*e);
  co_return Result<void>{};
}

}  // namespace korvo::net
