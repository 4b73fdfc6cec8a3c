/*
 * Wraps a task without a result as one returning true, so both run() forms share one timeout.
 */
#include "support/io_thread.h"

namespace korvo::test {
namespace {

net::Task<bool> finished(net::Task<void> task) {
  co_await std::move(task);
  co_return true;
}

}  // namespace

void IoThread::run(net::Task<void> task, std::chrono::seconds timeout) {
  (void)run(finished(std::move(task)), timeout);
}

}  // namespace korvo::test
