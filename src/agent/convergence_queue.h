// The session's queue of desired-state jobs: first in, first out, one
// worker that runs each job to completion before the next. The queue and
// its worker live on the event loop; the jobs block (child processes, file
// work), so each runs on the task pool while the worker awaits it. A full
// queue holds up the producer (the session's reader) until there is room.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <memory>

#include "agent/task_group.h"
#include "base/context.h"
#include "transport/net.h"

namespace korvo::agent {

class ConvergenceQueue : public std::enable_shared_from_this<ConvergenceQueue> {
 public:
  using Job = std::function<void()>;

  // A capacity below 1 becomes 1. The worker runs until `ctx` ends; jobs
  // still queued then are dropped. `pool` outlives the queue.
  static std::shared_ptr<ConvergenceQueue> start(net::asio::any_io_executor loop, Context ctx,
                                                 std::size_t capacity, TaskPool& pool);

  // On the event loop, one producer at a time: waits while the queue is
  // full; fails with the context's error when the context ends first.
  net::Task<Result<void>> push(Job job);

  // Waits until the worker has ended, after the context ended: the job it
  // was running has returned by then.
  net::Task<void> stopped();

  ConvergenceQueue(net::asio::any_io_executor loop, Context ctx, std::size_t capacity,
                   TaskPool& pool);

 private:
  static net::Task<void> work(std::shared_ptr<ConvergenceQueue> self);

  const Context ctx_;
  const std::size_t capacity_;
  TaskPool& pool_;
  std::deque<Job> jobs_;
  net::asio::steady_timer wake_;   // the worker waits on it for a job
  net::asio::steady_timer room_;   // the producer waits on it for room
  net::asio::steady_timer ended_;  // stopped() waits on it
  bool workerEnded_ = false;
  std::unique_ptr<net::CancelGuard> stopOnDone_;
};

}  // namespace korvo::agent
