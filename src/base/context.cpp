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

// One thread serves every deadline of the process. Entries are keyed by
// their time and a serial number, so a context that ends early (or dies)
// takes its entry out at once: a session context whose deadline lies months
// ahead is made at every reconnect and must not pile up here.
class DeadlineTimers {
 public:
  using Key = std::pair<Context::SteadyTime, std::uint64_t>;

  static DeadlineTimers& instance() {
    static DeadlineTimers timers;
    return timers;
  }

  Key add(Context::SteadyTime when, std::weak_ptr<ContextState> state) {
    Key key;
    {
      std::lock_guard lock(mu_);
      key = Key(when, ++serial_);
      pending_.emplace(key, std::move(state));
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    cv_.notify_all();
    return key;
  }

  static void remove(const Key& key) {
    // Contexts may outlive this object at process exit.
    if (!alive_.load()) return;
    DeadlineTimers& t = instance();
    std::lock_guard lock(t.mu_);
    t.pending_.erase(key);
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  DeadlineTimers() { alive_.store(true); }
  ~DeadlineTimers() {
    alive_.store(false);
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

  void run(const std::stop_token& st);

  static inline std::atomic<bool> alive_{false};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, std::weak_ptr<ContextState>> pending_;
  std::uint64_t serial_ = 0;
  std::jthread thread_;
};

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;  // the end of the context, and of each callback run
  std::optional<Error> err;
  std::optional<Context::SteadyTime> deadline;
  std::optional<DeadlineTimers::Key> timer;  // this context's own deadline entry
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t running = 0;  // the callback being run, 0 when none
  std::thread::id runner;     // the thread running callbacks
  ContextRegistration parentLink;  // unregisters from the parent when this state dies

  ~ContextState() {
    if (timer) DeadlineTimers::remove(*timer);
  }

  void finish(const Error& why) {
    std::unique_lock lock(mu);
    if (err) return;
    err = why;
    runner = std::this_thread::get_id();
    const auto deadlineEntry = std::exchange(timer, std::nullopt);
    lock.unlock();
    cv.notify_all();
    if (deadlineEntry) DeadlineTimers::remove(*deadlineEntry);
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

void DeadlineTimers::run(const std::stop_token& st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (pending_.empty()) {
      cv_.wait(lock, st, [&] { return !pending_.empty(); });
      continue;
    }
    const auto next = pending_.begin()->first.first;
    if (std::chrono::steady_clock::now() < next) {
      cv_.wait_until(lock, st, next,
                     [&] { return pending_.empty() || pending_.begin()->first.first < next; });
      continue;
    }
    auto state = pending_.begin()->second.lock();
    pending_.erase(pending_.begin());
    if (state) {
      lock.unlock();
      state->finish(kDeadlineExceeded);
      state.reset();
      lock.lock();
    }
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

std::size_t Context::pendingDeadlines() { return detail::DeadlineTimers::instance().size(); }

Context Context::background() { return Context(std::make_shared<detail::ContextState>()); }

Context Context::child() const {
  auto s = std::make_shared<detail::ContextState>();
  s->deadline = deadline();
  std::weak_ptr<detail::ContextState> weak = s;
  // The parent's error is set before its callbacks run, and the parent
  // outlives the call, so a plain pointer is enough here.
  s->parentLink = onDone([weak, parent = state_.get()] {
    if (auto c = weak.lock()) c->finish(*parent->err);
  });
  return Context(std::move(s));
}

Context Context::withDeadline(SteadyTime when) const {
  Context c = child();
  {
    std::lock_guard lock(c.state_->mu);
    if (c.state_->deadline && *c.state_->deadline <= when) return c;
    c.state_->deadline = when;
  }
  if (when <= std::chrono::steady_clock::now()) {
    c.state_->finish(kDeadlineExceeded);
    return c;
  }
  const auto key = detail::DeadlineTimers::instance().add(when, c.state_);
  {
    std::lock_guard lock(c.state_->mu);
    // The parent may have ended the child meanwhile; then nobody would
    // take the entry out.
    if (!c.state_->err) {
      c.state_->timer = key;
      return c;
    }
  }
  detail::DeadlineTimers::remove(key);
  return c;
}

Context Context::withTimeout(Duration timeout) const {
  return withDeadline(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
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
