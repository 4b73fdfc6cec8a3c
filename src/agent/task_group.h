// Threads for the agent's blocking work (command tasks, desired-state jobs,
// fsync'd saves), so that none of it runs on the event loop. A pool starts
// threads only when work waits and none is free, never more than its
// bound, and a thread that finds no work for a while ends, so an idle agent
// holds none. Work beyond the bound waits in order. Work may outlive the
// session that queued it (command tasks finish their bookkeeping after the
// session ends); the owner gives it a bounded time at the end, or waits.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "transport/net.h"

namespace korvo::agent {

class TaskPool {
 public:
  using Job = std::function<void()>;

  explicit TaskPool(std::size_t maxThreads,
                    std::chrono::milliseconds idleExit = std::chrono::seconds(5))
      : maxThreads_(maxThreads < 1 ? 1 : maxThreads), idleExit_(idleExit) {}
  ~TaskPool() { joinAll(); }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void start(Job job) {
    std::lock_guard lock(mu_);
    reapLocked();
    jobs_.push_back(std::move(job));
    ++unfinished_;
    // Threads that wait take the queued work first; one more starts only
    // for work that none of them will take.
    if (jobs_.size() > idle_ && threads_.size() < maxThreads_) {
      auto& worker = threads_.emplace_back();
      worker.thread = std::jthread([this, &worker] { work(worker); });
    }
    wake_.notify_one();
  }

  // Runs `fn` on the pool and resumes the awaiting coroutine on its own
  // executor with what `fn` returned.
  template <typename Fn>
  auto run(Fn fn) -> net::Task<std::invoke_result_t<Fn&>> {
    using T = std::invoke_result_t<Fn&>;
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
        [this, fn = std::move(fn)](auto handler) mutable {
          auto executor = boost::asio::get_associated_executor(handler);
          auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
          start([fn = std::move(fn), executor, waiting]() mutable {
            boost::asio::post(executor, [waiting, value = fn()]() mutable {
              std::move(*waiting)(std::move(value));
            });
          });
        },
        boost::asio::use_awaitable);
  }

  // Joins every thread if all work ends within `grace`; false (nothing
  // joined) when some still runs then.
  template <typename Rep, typename Period>
  bool joinWithin(std::chrono::duration<Rep, Period> grace) {
    {
      std::unique_lock lock(mu_);
      if (!finished_.wait_for(lock, grace, [&] { return unfinished_ == 0; })) return false;
    }
    joinAll();
    return true;
  }

  // Lets the queued work run, then ends and joins every thread.
  void joinAll() {
    std::list<Worker> all;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      all.swap(threads_);
    }
    wake_.notify_all();
    all.clear();  // joins
    std::lock_guard lock(mu_);
    stopping_ = false;
  }

  // Threads alive now, for tests and metrics.
  std::size_t threads() const {
    std::lock_guard lock(mu_);
    std::size_t alive = 0;
    for (const auto& w : threads_) alive += w.ended ? 0 : 1;
    return alive;
  }

 private:
  struct Worker {
    std::jthread thread;
    bool ended = false;
  };

  void work(Worker& self) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        if (stopping_) break;
        ++idle_;
        const bool woken = wake_.wait_for(lock, idleExit_, [&] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (!woken) break;
        continue;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what it held goes before the count says it is done
      lock.lock();
      if (--unfinished_ == 0) finished_.notify_all();
    }
    // An ended thread is joined by the next start() or by joinAll().
    self.ended = true;
  }

  void reapLocked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->ended) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleExit_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<Job> jobs_;
  std::list<Worker> threads_;
  std::size_t idle_ = 0;        // threads waiting for work
  std::size_t unfinished_ = 0;  // jobs queued or running
  bool stopping_ = false;
};

}  // namespace korvo::agent
