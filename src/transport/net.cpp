#include "transport/net.h"

#include "base/logger.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace korvo::net {

namespace {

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

boost::system::error_code openAcceptor(asio::ip::tcp::acceptor& acceptor,
                                       const asio::ip::tcp& protocol) {
  return openCloexec(acceptor, protocol);
}

void prepareAccepted(asio::ip::tcp::socket& socket) {
  const int fd = socket.native_handle();
  if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  setNoDelay(socket);
}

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

std::function<void(std::exception_ptr)> logFailure(std::string what) {
  return [what = std::move(what)](std::exception_ptr e) {
    if (e) log::error("background task failed", {{"task", what}, {"err", exceptionError(what, e)}});
  };
}

Task<Result<void>> sleepFor(const Context& ctx, Duration d) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::duration_cast<asio::steady_timer::duration>(d));
  CancelGuard guard(ctx, executor, [&timer] { timer.cancel(); });
  co_await timer.async_wait(kNoThrow);
  if (auto e = ctx.err()) co_return fail(*e);
  co_return Result<void>{};
}

}  // namespace korvo::net
