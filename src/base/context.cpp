#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace korvo {

const Error kCanceled = Error::sentinel("context canceled");
const Error kDeadlineExceeded = Error::sentinel("context deadline exceeded");

namespace detail {

// The deadlines of contexts that live on no event loop share one thread.
// Entries are keyed by their time and a serial number, so a context that
// ends early (or dies) takes its entry out at once: a session context whose
// deadline lies months ahead is made at every reconnect and must not pile
// up here. The thread goes once nothing has waited for a while, so that a
// process whose deadlines all live on loops keeps no thread for them.
class ThreadDeadlines final : public DeadlineTimers {
 public:
  using Key = std::pair<SteadyTime, std::uint64_t>;

  static ThreadDeadlines& instance() {
    static ThreadDeadlines timers;
    return timers;
  }

  // Contexts may outlive the instance at process exit; then nothing fires.
  static bool gone() { return gone_.load(); }

  Armed arm(SteadyTime when, std::function<void()> fire) override {
    Armed armed{when, 0};
    {
      std::lock_guard lock(mu_);
      armed.id = ++serial_;
      pending_.emplace(Key(when, armed.id), std::move(fire));
      if (!running_) {
        // A thread that found nothing to do has returned, or is returning
        // without taking the lock again.
        if (thread_.joinable()) thread_.join();
        running_ = true;
        thread_ = std::jthread([this](std::stop_token st) { run(st); });
      }
    }
    cv_.notify_all();
    return armed;
  }

  void disarm(const Armed& timer) override {
    std::function<void()> fire;  // whatever it holds dies outside the lock
    std::lock_guard lock(mu_);
    auto it = pending_.find(Key(timer.when, timer.id));
    if (it == pending_.end()) return;
    fire = std::move(it->second);
    pending_.erase(it);
    // The thread waits for the first entry's time; with none left it
    // starts counting towards its exit instead.
    if (pending_.empty()) cv_.notify_all();
  }

  std::size_t pending() const override {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  static constexpr auto kIdleExit = std::chrono::seconds(10);

  ThreadDeadlines() = default;
  // The thread's waits end on its stop request.
  ~ThreadDeadlines() override { gone_.store(true); }

  void run(const std::stop_token& st);

  static inline std::atomic<bool> gone_{false};
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, std::function<void()>> pending_;
  std::uint64_t serial_ = 0;
  bool running_ = false;
  std::jthread thread_;  // last: joined before the rest goes
};

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;  // the end of the context, and of each callback run
  std::optional<Error> err;
  std::optional<Context::SteadyTime> deadline;
  // Where this context's deadlines and its children's wait; none: the
  // process's timer thread.
  std::shared_ptr<DeadlineTimers> timers;
  std::optional<DeadlineTimers::Armed> timer;  // this context's own deadline entry
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t running = 0;  // the callback being run, 0 when none
  std::thread::id runner;     // the thread running callbacks
  // A child keeps its parent alive: a context dropped while its children
  // live must still pass on its parent's end and fire its own deadline,
  // which children with a later one rely on.
  std::shared_ptr<ContextState> parent;
  ContextRegistration parentLink;  // unregisters from the parent when this state dies

  ~ContextState() {
    if (timer) disarm(*timer);
  }

  DeadlineTimers* timersOrThread() const {
    return timers ? timers.get() : DeadlineTimers::processThread();
  }

  void disarm(const DeadlineTimers::Armed& armed) const {
    if (auto* t = timersOrThread()) t->disarm(armed);
  }

  void finish(const Error& why) {
    std::unique_lock lock(mu);
    if (err) return;
    err = why;
    runner = std::this_thread::get_id();
    const auto deadlineEntry = std::exchange(timer, std::nullopt);
    lock.unlock();
    cv.notify_all();
    if (deadlineEntry) disarm(*deadlineEntry);
    lock.lock();
    // One at a time, each marked as running, so that a registration reset
    // on another thread can wait for exactly its own callback.
    while (!callbacks.empty()) {
      auto first = callbacks.begin();
      running = first->first;
      std::function<void()> fn = std::move(first->second);
      callbacks.erase(first);
      lock.unlock();
      fn();
      fn = nullptr;  // whatever it captured dies before the reset may return
      lock.lock();
      running = 0;
      cv.notify_all();
    }
    runner = std::thread::id();
  }

  // Removes callback `id`; if it is running on another thread, waits until
  // it has returned.
  void unregister(std::uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    if (runner == std::this_thread::get_id()) return;
    cv.wait(lock, [&] { return running != id; });
  }
};

void ThreadDeadlines::run(const std::stop_token& st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (pending_.empty()) {
      if (!cv_.wait_for(lock, st, kIdleExit, [&] { return !pending_.empty(); })) {
        running_ = false;
        return;
      }
      continue;
    }
    const auto next = pending_.begin()->first.first;
    if (std::chrono::steady_clock::now() < next) {
      cv_.wait_until(lock, st, next,
                     [&] { return pending_.empty() || pending_.begin()->first.first < next; });
      continue;
    }
    std::function<void()> fire = std::move(pending_.begin()->second);
    pending_.erase(pending_.begin());
    lock.unlock();
    fire();
    fire = nullptr;
    lock.lock();
  }
}

}  // namespace detail

ContextRegistration& ContextRegistration::operator=(ContextRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ContextRegistration::reset() {
  if (auto s = state_.lock()) s->unregister(id_);
  state_.reset();
  id_ = 0;
}

DeadlineTimers* DeadlineTimers::processThread() {
  return detail::ThreadDeadlines::gone() ? nullptr : &detail::ThreadDeadlines::instance();
}

std::size_t Context::pendingDeadlines() { return detail::ThreadDeadlines::instance().pending(); }

Context Context::background() { return Context(std::make_shared<detail::ContextState>()); }

Context Context::child() const {
  auto s = std::make_shared<detail::ContextState>();
  {
    std::lock_guard lock(state_->mu);
    s->deadline = state_->deadline;
    s->timers = state_->timers;
  }
  s->parent = state_;
  std::weak_ptr<detail::ContextState> weak = s;
  // The parent's error is set before its callbacks run, and the parent
  // outlives the call, so a plain pointer is enough here.
  s->parentLink = onDone([weak, parent = state_.get()] {
    if (auto c = weak.lock()) c->finish(*parent->err);
  });
  return Context(std::move(s));
}

Context Context::withTimers(std::shared_ptr<DeadlineTimers> timers) const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->timers == timers) return *this;
  }
  Context c = child();
  std::lock_guard lock(c.state_->mu);
  c.state_->timers = std::move(timers);
  return c;
}

Context Context::withDeadline(SteadyTime when, std::shared_ptr<DeadlineTimers> timers) const {
  Context c = child();
  {
    std::lock_guard lock(c.state_->mu);
    if (timers) c.state_->timers = std::move(timers);
    if (c.state_->deadline && *c.state_->deadline <= when) return c;
    c.state_->deadline = when;
  }
  if (when <= std::chrono::steady_clock::now()) {
    c.state_->finish(kDeadlineExceeded);
    return c;
  }
  DeadlineTimers* on = c.state_->timersOrThread();
  if (on == nullptr) return c;  // the process is exiting
  std::weak_ptr<detail::ContextState> weak = c.state_;
  const auto armed = on->arm(when, [weak] {
    if (auto s = weak.lock()) s->finish(kDeadlineExceeded);
  });
  {
    std::lock_guard lock(c.state_->mu);
    // The parent may have ended the child meanwhile; then nobody would
    // take the entry out.
    if (!c.state_->err) {
      c.state_->timer = armed;
      return c;
    }
  }
  on->disarm(armed);
  return c;
}

Context Context::withTimeout(Duration timeout, std::shared_ptr<DeadlineTimers> timers) const {
  return withDeadline(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
                      std::move(timers));
}

void Context::cancel() const { state_->finish(kCanceled); }

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::SteadyTime> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::waitFor(Duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->err.has_value(); });
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

ContextRegistration Context::onDone(std::function<void()> fn) const {
  std::unique_lock lock(state_->mu);
  if (state_->err) {
    lock.unlock();
    fn();
    return {};
  }
  const std::uint64_t id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return ContextRegistration(state_, id);
}

}  // namespace korvo
