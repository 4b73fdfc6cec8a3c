// Threads that may outlive the session that started them (command tasks
// finish their bookkeeping after the session ends). The owner joins them
// all when it stops, or gives them a bounded time first; finished ones are
// reaped as new ones start.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <chrono>
#include <thread>

namespace korvo::agent {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { joinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void start(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    reapLocked();
    ++running_;
    tasks_.push_back(Task{done, std::thread([this, fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                            std::lock_guard ending(mu_);
                            --running_;
                            ended_.notify_all();
                          })});
  }

  // Joins every task if all end within `grace`; false (nothing joined)
  // when some still run then.
  template <typename Rep, typename Period>
  bool joinWithin(std::chrono::duration<Rep, Period> grace) {
    {
      std::unique_lock lock(mu_);
      if (!ended_.wait_for(lock, grace, [&] { return running_ == 0; })) return false;
    }
    joinAll();
    return true;
  }

  void joinAll() {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    for (auto& t : all) t.thread.join();
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  void reapLocked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable ended_;
  std::size_t running_ = 0;
  std::list<Task> tasks_;
};

}  // namespace korvo::agent
