// Cancellation contexts: a cancel signal, an optional deadline, and a tree
// of parents and children. Cancelling a context cancels all its children.
// Threads wait on a context; coroutines and child processes register a
// callback that runs once when the context ends (cancel a timer, close a
// stream, kill a process).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/times.h"

namespace korvo {

extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct ContextState;
}

class Context;

// Where deadlines wait until they fire. A context that lives on an event
// loop takes that loop's timers (net::loopTimers), so that its deadline
// ends it on the loop's own thread; the others share one thread of the
// process, which runs only while one of their deadlines waits.
class DeadlineTimers {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct Armed {
    SteadyTime when;
    std::uint64_t id = 0;
  };

  virtual ~DeadlineTimers() = default;
  // Calls `fire` once at `when`, unless disarmed first. Any thread. `fire`
  // must not block; it may still run once after a disarm made on another
  // thread than the timers' own, so it must tolerate that.
  virtual Armed arm(SteadyTime when, std::function<void()> fire) = 0;
  // Takes the timer out and frees it. Any thread; a timer that has fired
  // already is left alone.
  virtual void disarm(const Armed& timer) = 0;
  // How many timers wait to fire.
  virtual std::size_t pending() const = 0;

  // The process's timer thread, which keeps the deadlines of contexts
  // without timers of their own; nothing once the process is exiting.
  static DeadlineTimers* processThread();
};

// Removes its callback when destroyed or reset. Once reset() returns the
// callback will never run and is not running on any other thread, so it may
// capture objects that die right after the reset (reset() waits for a run
// in progress; from inside the callback itself it does not).
class ContextRegistration {
 public:
  ContextRegistration() = default;
  ContextRegistration(std::weak_ptr<detail::ContextState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  ContextRegistration(ContextRegistration&& other) noexcept { *this = std::move(other); }
  ContextRegistration& operator=(ContextRegistration&& other) noexcept;
  ~ContextRegistration() { reset(); }
  void reset();

 private:
  std::weak_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // A context that is never cancelled.
  static Context background();

  // A child that ends with its parent or when `cancel()` is called on it.
  Context child() const;
  // A child that also ends at the deadline or after the time-out. The
  // deadline waits on `timers` when given, else on this context's, and so
  // do the deadlines of the child's own children.
  Context withDeadline(SteadyTime deadline, std::shared_ptr<DeadlineTimers> timers = nullptr) const;
  Context withTimeout(Duration timeout, std::shared_ptr<DeadlineTimers> timers = nullptr) const;
  // A child whose deadlines, and those of the contexts made from it, wait
  // on `timers`; this context itself when it uses them already. A context
  // made by a coroutine of an event loop takes the loop's timers.
  Context withTimers(std::shared_ptr<DeadlineTimers> timers) const;

  // Ends this context (and its children) with "context canceled"; later
  // calls do nothing.
  void cancel() const;

  bool done() const;
  // Why the context ended, or nothing while it runs.
  std::optional<Error> err() const;
  std::optional<SteadyTime> deadline() const;

  // How many deadlines wait on the process's timer thread (those of
  // contexts without timers of their own); contexts that ended by other
  // means do not count.
  static std::size_t pendingDeadlines();

  // Waits until the context ends or the time passes; true when it ended.
  bool waitFor(Duration d) const;
  void wait() const;

  // Runs `fn` once when the context ends, on the thread that ends it (at
  // once, on this thread, if it has already ended). `fn` must not block,
  // nor take a lock that a thread resetting its registration may hold.
  [[nodiscard]] ContextRegistration onDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace korvo
