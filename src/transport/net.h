// Asio and Beast as the networking modules use them: coroutines whose
// awaits yield [error, value] instead of throwing, and the bridge from a
// cancellation Context to the I/O objects of a coroutine.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace korvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

template <typename T>
using Task = asio::awaitable<T>;

inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Runs `stop` on `executor` once `ctx` ends, unless this guard is gone by
// then. `stop` closes or cancels the I/O objects the coroutine waits on.
class CancelGuard {
 public:
  CancelGuard(const Context& ctx, asio::any_io_executor executor, std::function<void()> stop)
      : alive_(std::make_shared<std::function<void()>>(std::move(stop))) {
    std::weak_ptr<std::function<void()>> weak = alive_;
    registration_ = ctx.onDone([executor, weak] {
      asio::post(executor, [weak] {
        if (auto fn = weak.lock()) (*fn)();
      });
    });
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  std::shared_ptr<std::function<void()>> alive_;
  ContextRegistration registration_;
};

// The deadline timers of the event loop (an io_context) that `executor`
// belongs to, or nothing for another kind of executor. A context given
// them ends by its deadline on the loop's own thread, through a timer of
// the loop, instead of on the process's timer thread: what it cancels is
// the loop's, and waking another thread to post it back costs two
// switches. Threads may hold such a context too while the loop runs; once
// the loop has shut down its deadlines still waiting go to the process's
// timer thread.
std::shared_ptr<DeadlineTimers> loopTimers(const asio::any_io_executor& executor);

// `ctx` as a context of the loop `executor` belongs to: its deadlines, and
// those of the contexts made from it, fire on the loop's timers.
inline Context onLoop(const Context& ctx, const asio::any_io_executor& executor) {
  auto timers = loopTimers(executor);
  return timers ? ctx.withTimers(std::move(timers)) : ctx;
}

// Sockets and listeners opened close-on-exec (Asio opens them without), so
// a child we start can never inherit a connection of ours.
boost::system::error_code openSocket(asio::ip::tcp::socket& socket,
                                     const asio::ip::tcp& protocol);
boost::system::error_code openAcceptor(asio::ip::tcp::acceptor& acceptor,
                                       const asio::ip::tcp& protocol);
// For a socket that accept() made: close-on-exec and no delay, as
// openSocket gives a client socket.
void prepareAccepted(asio::ip::tcp::socket& socket);

// Has the kernel give a connection up once the peer's host stops
// answering for about `limit`: what was sent and not acknowledged within
// it, or, while nothing moves either way, keep-alive probes unanswered
// from half of it on. The probes and their answers never leave the
// kernel, so a peer that answers costs the process nothing; the read
// under way then fails (ETIMEDOUT). A WebSocket ping also finds a peer
// whose host answers while the program behind it is stuck, but costs a
// write and a wake at each end.
void giveUpUnansweredConnection(asio::ip::tcp::socket& socket, Duration limit);

// Waits for `d` or until `ctx` ends; then fails with the context's error.
Task<Result<void>> sleepFor(const Context& ctx, Duration d);

// What a coroutine that threw failed with, for a Result: the exception's
// own text, with `what` in front.
Error exceptionError(std::string_view what, const std::exception_ptr& e);

// The completion of a task nobody waits for: a failure is logged as
// "background task failed" with `what`, never lost.
std::function<void(std::exception_ptr)> logFailure(std::string what);

inline Error netError(std::string_view what, const boost::system::error_code& ec) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  return Error(text + ec.message());
}

}  // namespace korvo::net
