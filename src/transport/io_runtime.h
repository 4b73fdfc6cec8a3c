// An event loop on a thread of its own, and blocking calls into it for code
// that runs on other threads (the agent's supervisor, its read loop,
// command tasks): each call starts a coroutine on the loop and waits for
// its result. And a set of such loops, one per core, for a server whose
// connections each live on one of them.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "transport/net.h"

namespace korvo::transport {

class IoRuntime {
 public:
  IoRuntime() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  // The thread (destroyed first) joins once the loop has stopped.
  ~IoRuntime() {
    work_.reset();
    io_.stop();
  }
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  net::asio::any_io_executor executor() { return io_.get_executor(); }
  bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs the coroutine on the loop and waits for it. Must not be called
  // from the loop's own thread.
  template <typename T>
  Result<T> run(net::Task<Result<T>> task) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    net::asio::co_spawn(io_, std::move(task), [promise](std::exception_ptr e, Result<T> value) {
      promise->set_value(e ? Result<T>(fail(net::exceptionError("event loop task", e)))
                           : std::move(value));
    });
    return future.get();
  }

 private:
  net::asio::io_context io_;
  net::asio::executor_work_guard<net::asio::io_context::executor_type> work_;
  std::jthread thread_;
};

// Event loops each run by one thread of its own (told so: the loop then
// skips the locking and waking that several threads on one loop need for
// work it posts to itself). Whatever runs on one loop needs no strand;
// work for another loop is posted to it.
class EventLoops {
 public:
  explicit EventLoops(unsigned count) {
    count = std::max(1u, count);
    for (unsigned i = 0; i < count; ++i) {
      loops_.push_back(std::make_unique<Loop>());
    }
    for (auto& loop : loops_) {
      loop->thread = std::jthread([io = &loop->io] { io->run(); });
    }
  }
  ~EventLoops() { stop(); }
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  net::asio::any_io_executor executor(std::size_t i) { return loops_[i]->io.get_executor(); }
  std::vector<net::asio::any_io_executor> executors() {
    std::vector<net::asio::any_io_executor> out;
    for (auto& loop : loops_) out.push_back(loop->io.get_executor());
    return out;
  }

  // Stops every loop and waits for the threads, then destroys what is
  // still queued on any of them. Not from a loop thread. Only then may an
  // object of one loop held by a coroutine of another (the listener, say)
  // go: no loop is destroyed while another still holds its objects.
  void stop() {
    for (auto& loop : loops_) {
      loop->work.reset();
      loop->io.stop();
    }
    for (auto& loop : loops_) {
      if (loop->thread.joinable()) loop->thread.join();
    }
    for (auto& loop : loops_) loop->io.shutdown();
  }

 private:
  // A loop whose queued work can be destroyed before the loop itself.
  struct Io : net::asio::io_context {
    using io_context::io_context;
    using execution_context::shutdown;
  };
  struct Loop {
    Io io{1};
    net::asio::executor_work_guard<net::asio::io_context::executor_type> work{io.get_executor()};
    std::jthread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace korvo::transport
