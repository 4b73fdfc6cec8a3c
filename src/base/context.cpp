#include "base/context.h"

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

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Context::SteadyTime> deadline;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  ContextRegistration parentLink;  // unregisters from the parent when this state dies

  void finish(const Error& why) {
    std::map<std::uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
  }
};

namespace {

// One thread serves every deadline of the process.
class DeadlineTimers {
 public:
  static DeadlineTimers& instance() {
    static DeadlineTimers timers;
    return timers;
  }

  void add(Context::SteadyTime when, std::weak_ptr<ContextState> state) {
    {
      std::lock_guard lock(mu_);
      pending_.emplace(when, std::move(state));
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    cv_.notify_all();
  }

 private:
  ~DeadlineTimers() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

  void run(const std::stop_token& st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (pending_.empty()) {
        cv_.wait(lock, st, [&] { return !pending_.empty(); });
        continue;
      }
      const auto next = pending_.begin()->first;
      if (std::chrono::steady_clock::now() < next) {
        cv_.wait_until(lock, st, next, [&] { return pending_.begin()->first < next; });
        continue;
      }
      auto state = pending_.begin()->second.lock();
      pending_.erase(pending_.begin());
      if (state) {
        lock.unlock();
        state->finish(kDeadlineExceeded);
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Context::SteadyTime, std::weak_ptr<ContextState>> pending_;
  std::jthread thread_;
};

}  // namespace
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
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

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
  } else {
    detail::DeadlineTimers::instance().add(when, c.state_);
  }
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
