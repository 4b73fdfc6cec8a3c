// The session's queue of desired-state jobs: first in, first out, one
// worker that runs each job to completion before the next. A full queue
// holds up the producer (the read loop) until there is room.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace korvo::agent {

class ConvergenceQueue {
 public:
  using Job = std::function<void()>;

  // A capacity below 1 becomes 1. The worker runs until `ctx` ends; jobs
  // still queued then are dropped.
  ConvergenceQueue(Context ctx, std::size_t capacity);
  ~ConvergenceQueue();
  ConvergenceQueue(const ConvergenceQueue&) = delete;
  ConvergenceQueue& operator=(const ConvergenceQueue&) = delete;

  // Waits while the queue is full; fails with the context's error when the
  // context ends first.
  Result<void> push(Job job);

 private:
  void work();

  Context ctx_;
  std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  ContextRegistration stopOnDone_;
  std::thread worker_;
};

}  // namespace korvo::agent
