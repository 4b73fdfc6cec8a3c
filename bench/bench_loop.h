// The event loop a benchmark's own client side runs on, and the way its
// main thread waits for a coroutine there.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <future>

#include "transport/io_runtime.h"
#include "transport/net.h"

namespace korvo::bench {

inline transport::IoRuntime io;

// Runs the coroutine on the loop and waits for its value.
template <typename T>
T runOnLoop(net::Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  net::asio::co_spawn(io.executor(), std::move(task),
                      [&promise](std::exception_ptr e, T value) {
                        if (e) std::rethrow_exception(e);
                        promise.set_value(std::move(value));
                      });
  return future.get();
}

}  // namespace korvo::bench
