#include "agent/convergence_queue.h"

#include <boost/asio/co_spawn.hpp>

namespace korvo::agent {

namespace asio = net::asio;

ConvergenceQueue::ConvergenceQueue(asio::any_io_executor loop, Context ctx, std::size_t capacity,
                                   TaskPool& pool)
    : ctx_(std::move(ctx)),
      capacity_(capacity < 1 ? 1 : capacity),
      pool_(pool),
      wake_(loop, asio::steady_timer::time_point::max()),
      room_(loop, asio::steady_timer::time_point::max()),
      ended_(loop, asio::steady_timer::time_point::max()) {}

std::shared_ptr<ConvergenceQueue> ConvergenceQueue::start(asio::any_io_executor loop, Context ctx,
                                                          std::size_t capacity, TaskPool& pool) {
  auto queue = std::make_shared<ConvergenceQueue>(loop, std::move(ctx), capacity, pool);
  std::weak_ptr<ConvergenceQueue> weak = queue;
  queue->stopOnDone_ = std::make_unique<net::CancelGuard>(queue->ctx_, loop, [weak] {
    if (auto q = weak.lock()) {
      q->jobs_.clear();
      q->wake_.cancel();
      q->room_.cancel();
    }
  });
  asio::co_spawn(loop, work(queue), net::logFailure("convergence worker"));
  return queue;
}

net::Task<Result<void>> ConvergenceQueue::push(Job job) {
  for (;;) {
    if (ctx_.done() || workerEnded_) co_return fail(ctx_.err().value_or(kCanceled));
    if (jobs_.size() < capacity_) break;
    room_.expires_at(asio::steady_timer::time_point::max());
    (void)co_await room_.async_wait(net::kNoThrow);
  }
  jobs_.push_back(std::move(job));
  wake_.cancel();
  co_return Result<void>{};
}

net::Task<void> ConvergenceQueue::work(std::shared_ptr<ConvergenceQueue> self) {
  for (;;) {
    while (self->jobs_.empty() && !self->ctx_.done()) {
      self->wake_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await self->wake_.async_wait(net::kNoThrow);
    }
    if (self->ctx_.done()) break;
    Job job = std::move(self->jobs_.front());
    self->jobs_.pop_front();
    self->room_.cancel();
    // Named before it is awaited: g++ 12 destroys temporaries of an
    // awaited expression twice.
    auto running = [job = std::move(job)] {
      job();
      return true;
    };
    (void)co_await self->pool_.run(std::move(running));
  }
  self->jobs_.clear();
  self->workerEnded_ = true;
  self->room_.cancel();
  self->ended_.cancel();
}

net::Task<void> ConvergenceQueue::stopped() {
  while (!workerEnded_) {
    ended_.expires_at(asio::steady_timer::time_point::max());
    (void)co_await ended_.async_wait(net::kNoThrow);
  }
}

}  // namespace korvo::agent
