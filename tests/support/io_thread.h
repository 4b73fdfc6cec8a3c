// The agent's event-loop thread, with a bounded wait for tests: a
// coroutine that does not finish in time fails the test instead of
// hanging it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include "transport/io_runtime.h"

namespace korvo::test {

class IoThread : public transport::IoRuntime {
 public:
  // Runs the coroutine on the loop and waits for its result.
  template <typename T>
  T run(net::Task<T> task, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(executor(), std::move(task), [promise](std::exception_ptr e, T value) {
      if (e) {
        promise->set_exception(e);
      } else {
        promise->set_value(std::move(value));
      }
    });
    if (future.wait_for(timeout) != std::future_status::ready) {
      throw std::runtime_error("coroutine did not finish in time");
    }
    return future.get();
  }
  // Out of line: a coroutine defined in a header gets a frame type in every
  // file that includes it, and GCC's link-time check takes the frames'
  // generated member names for different definitions.
  void run(net::Task<void> task, std::chrono::seconds timeout = std::chrono::seconds(30));
};

}  // namespace korvo::test
