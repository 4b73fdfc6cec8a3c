#include "transport/blocking_websocket.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <deque>

#include "base/logger.h"

namespace korvo::transport {
namespace asio = net::asio;

namespace {

// Runs the operation on the loop; when the deadline passes, the socket is
// aborted. Waits for the operation to finish in every case, so that no
// operation is left pending on the socket when this returns.
template <typename T>
Result<T> runGuarded(IoRuntime& runtime, const std::shared_ptr<WebSocket>& socket,
                     net::Task<Result<T>> op,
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
  bool timedOut = false;
  if (deadline && future.wait_until(*deadline) != std::future_status::ready) {
    timedOut = true;
    asio::post(runtime.executor(), [socket] { socket->abort(); });
  }
  Result<T> out = future.get();
  if (!out && timedOut) return fail(std::string(deadlineText));
  return out;
}

}  // namespace

BlockingWebSocket::BlockingWebSocket(IoRuntime& runtime, std::unique_ptr<WebSocket> socket)
    : runtime_(runtime), socket_(std::move(socket)) {}

BlockingWebSocket::~BlockingWebSocket() { abort(); }

// Messages read ahead, between the loop's reader and the reading thread.
struct BlockingWebSocket::Inbox {
  // The loop's reader stops reading at this many messages or bytes (a
  // message may be large), and goes on once half of it is taken.
  static constexpr std::size_t kDepth = 64;
  static constexpr std::size_t kBytes = 4u << 20;
  bool full() const { return messages.size() >= kDepth || bytes >= kBytes; }
  bool halfEmpty() const { return messages.size() <= kDepth / 2 && bytes <= kBytes / 2; }

  std::mutex mu;
  std::condition_variable ready;
  std::deque<Result<WsMessage>> messages;
  std::size_t bytes = 0;
  std::optional<Error> ended;  // the loop's reader stopped with this
  bool readerHeld = false;     // the loop's reader waits for room
  bool stopped = false;        // the connection was let go
  asio::steady_timer* room = nullptr;
};

net::Task<void> BlockingWebSocket::readAhead(std::shared_ptr<WebSocket> socket,
                                             std::shared_ptr<Inbox> inbox, LoopTaker take) {
  asio::steady_timer room(co_await asio::this_coro::executor,
                          asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(inbox->mu);
    inbox->room = &room;
  }
  for (;;) {
    for (;;) {
      {
        std::lock_guard lock(inbox->mu);
        if (inbox->stopped) {
          inbox->room = nullptr;
          co_return;
        }
        inbox->readerHeld = inbox->full();
        if (!inbox->readerHeld) break;
      }
      (void)co_await room.async_wait(net::kNoThrow);
    }
    auto message = co_await socket->read();
    const bool failed = !message;
    if (!failed && take) {
      // A taker that fails leaves the message to the reading thread, which
      // must never wait for a reader that is gone.
      bool taken = false;
      try {
        taken = co_await take(*message);
      } catch (const std::exception& e) {
        log::error("websocket message taken on the event loop", {{"err", e.what()}});
      }
      if (taken) continue;
    }
    {
      std::lock_guard lock(inbox->mu);
      if (failed) inbox->ended = message.error();
      if (!failed) inbox->bytes += message->data.size();
      inbox->messages.push_back(std::move(message));
      if (failed) inbox->room = nullptr;
    }
    inbox->ready.notify_one();
    if (failed) co_return;
  }
}

Result<WsMessage> BlockingWebSocket::read(const Context& ctx) {
  if (!inbox_) {
    inbox_ = std::make_shared<Inbox>();
    // The reader owns the taker from now on: what it holds (often this
    // connection's writer) must not be kept by the connection itself.
    asio::co_spawn(runtime_.executor(), readAhead(socket_, inbox_, std::move(take_)),
                   net::logFailure("websocket read ahead"));
  }
  std::unique_lock lock(inbox_->mu);
  ContextRegistration closeOnDone;
  if (inbox_->messages.empty()) {
    if (inbox_->ended) return fail(ctx.err().value_or(*inbox_->ended));
    // Only a read that has to wait needs to hear of the context's end.
    lock.unlock();
    closeOnDone = ctx.onDone([socket = socket_, ex = runtime_.executor()] {
      // A normal close, aborted if the peer has not answered in 2 s.
      asio::co_spawn(ex, closeWithin(socket, 1000, std::string(), std::chrono::seconds(2)),
                     net::logFailure("websocket close"));
    });
    lock.lock();
    inbox_->ready.wait(lock, [&] { return !inbox_->messages.empty(); });
  }
  Result<WsMessage> message = std::move(inbox_->messages.front());
  inbox_->messages.pop_front();
  if (message) inbox_->bytes -= message->data.size();
  if (inbox_->readerHeld && inbox_->halfEmpty()) {
    inbox_->readerHeld = false;
    asio::post(runtime_.executor(), [inbox = inbox_] {
      std::lock_guard held(inbox->mu);
      if (inbox->room) inbox->room->cancel();
    });
  }
  lock.unlock();
  if (!message) {
    if (auto e = ctx.err()) return fail(*e);
  }
  return message;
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
      deadline, "websocket write: i/o timeout");
}

net::Task<Result<void>> BlockingWebSocket::writeFromLoop(std::string data, bool binary,
                                                         Duration limit) {
  auto socket = socket_;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor,
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  // Shared with the timer's handler, which may already be queued when the
  // write completes and then runs after this frame is gone.
  struct Watch {
    bool writing = true;
    bool timedOut = false;
  };
  auto watch = std::make_shared<Watch>();
  timer.async_wait([socket, watch](boost::system::error_code ec) {
    if (ec || !watch->writing) return;
    watch->timedOut = true;
    socket->abort();
  });
  auto written = co_await socket->write(std::move(data), binary);
  watch->writing = false;
  timer.cancel();
  if (!written && watch->timedOut) co_return fail("websocket write: i/o timeout");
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
      deadline, "websocket close: i/o timeout");
  abort();
}

void BlockingWebSocket::abort() {
  auto socket = socket_;
  asio::post(runtime_.executor(), [socket] { socket->abort(); });
  if (!inbox_) return;
  {
    std::lock_guard lock(inbox_->mu);
    inbox_->stopped = true;
  }
  // A reader held for room would otherwise wait for ever.
  asio::post(runtime_.executor(), [inbox = inbox_] {
    std::lock_guard lock(inbox->mu);
    if (inbox->room) inbox->room->cancel();
  });
}

}  // namespace korvo::transport
