// An event loop on a thread of its own, and blocking calls into it for code
// that runs on other threads (the agent's supervisor, its read loop,
// command tasks): each call starts a coroutine on the loop and waits for
// its result.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <memory>
#include <thread>

#include "transport/net.h"

namespace korvo::transport {

class IoRuntime {
 public:
  IoRuntime() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoRuntime() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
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
  std::thread thread_;
};

}  // namespace korvo::transport
