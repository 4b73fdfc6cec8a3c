#include "agent/convergence_queue.h"

namespace korvo::agent {

ConvergenceQueue::ConvergenceQueue(Context ctx, std::size_t capacity)
    : ctx_(std::move(ctx)), capacity_(capacity < 1 ? 1 : capacity) {
  stopOnDone_ = ctx_.onDone([this] {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      jobs_.clear();
    }
    cv_.notify_all();
  });
  worker_ = std::thread([this] { work(); });
}

ConvergenceQueue::~ConvergenceQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
  worker_.join();
  stopOnDone_.reset();
}

Result<void> ConvergenceQueue::push(Job job) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopping_ || jobs_.size() < capacity_; });
  if (stopping_) {
    if (auto e = ctx_.err()) return fail(*e);
    return fail(kCanceled);
  }
  jobs_.push_back(std::move(job));
  cv_.notify_all();
  return {};
}

void ConvergenceQueue::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    cv_.notify_all();  // room for a waiting producer
    job();
  }
}

}  // namespace korvo::agent
