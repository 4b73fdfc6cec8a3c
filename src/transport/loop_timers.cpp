#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <mutex>
#include <vector>

#include "transport/net.h"

namespace korvo::net {
namespace {

using SteadyTime = DeadlineTimers::SteadyTime;

// The deadlines of one io_context, each on an Asio timer of that loop, so
// that it fires on the loop's own thread. The table is shared under the
// mutex; the timers are made, waited on and destroyed only by the loop's
// handlers, or by its shutdown once nothing runs it. Work for the loop is
// posted only while it is open: after its shutdown the io_context may be
// gone, and the deadlines still waiting move to the process's timer thread
// so that a thread waiting on one of them is not left hanging.
class LoopTimers final : public DeadlineTimers, public std::enable_shared_from_this<LoopTimers> {
 public:
  explicit LoopTimers(asio::io_context& io) : io_(io), executor_(io.get_executor()) {}

  Armed arm(SteadyTime when, std::function<void()> fire) override {
    std::lock_guard lock(mu_);
    const Armed armed{when, ++serial_};
    Entry& entry = entries_[armed.id];
    entry.when = when;
    if (!open_) {
      handOver(entry, std::move(fire));
      return armed;
    }
    entry.fire = std::move(fire);
    if (executor_.running_in_this_thread()) {
      startLocked(armed.id, entry);
    } else {
      asio::post(executor_, [weak = weak_from_this(), id = armed.id] {
        if (auto self = weak.lock()) self->start(id);
      });
    }
    return armed;
  }

  void disarm(const Armed& armed) override {
    std::function<void()> fire;
    std::unique_ptr<asio::steady_timer> timer;
    std::optional<Armed> handedOver;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(armed.id);
      if (it == entries_.end()) return;
      Entry& entry = it->second;
      fire = std::move(entry.fire);
      handedOver = entry.handedOver;
      if (entry.timer && !handedOver && !executor_.running_in_this_thread()) {
        // The timer is the loop's to destroy; until it does, the entry
        // counts as pending and can no longer fire.
        asio::post(executor_, [weak = weak_from_this(), id = armed.id] {
          if (auto self = weak.lock()) self->cancel(id);
        });
        return;
      }
      timer = std::move(entry.timer);
      entries_.erase(it);
    }
    if (handedOver) {
      if (auto* thread = processThread()) thread->disarm(*handedOver);
    }
  }

  std::size_t pending() const override {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

  // The loop has stopped for good (its shutdown); called once.
  void close() {
    std::vector<std::unique_ptr<asio::steady_timer>> timers;  // destroyed after the unlock
    std::lock_guard lock(mu_);
    open_ = false;
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& entry = it->second;
      timers.push_back(std::move(entry.timer));
      if (!entry.fire) {
        it = entries_.erase(it);  // disarmed, its cancellation never to run
        continue;
      }
      handOver(entry, std::move(entry.fire));
      ++it;
    }
  }

 private:
  struct Entry {
    SteadyTime when;
    std::function<void()> fire;  // empty once disarmed
    std::unique_ptr<asio::steady_timer> timer;
    std::optional<Armed> handedOver;  // its place on the process's timer thread
  };

  void handOver(Entry& entry, std::function<void()> fire) {
    if (auto* thread = processThread()) entry.handedOver = thread->arm(entry.when, std::move(fire));
  }

  void start(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !open_) return;
    startLocked(id, it->second);
  }

  // On the loop, under the lock (the wait's handler never runs inside
  // async_wait itself).
  void startLocked(std::uint64_t id, Entry& entry) {
    entry.timer = std::make_unique<asio::steady_timer>(io_, entry.when);
    entry.timer->async_wait([weak = weak_from_this(), id](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->expired(id);
    });
  }

  void expired(std::uint64_t id) {
    std::function<void()> fire;
    std::unique_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(id);
      if (it == entries_.end()) return;
      fire = std::move(it->second.fire);
      timer = std::move(it->second.timer);
      entries_.erase(it);
    }
    if (fire) fire();
  }

  void cancel(std::uint64_t id) {
    std::unique_ptr<asio::steady_timer> timer;
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    timer = std::move(it->second.timer);
    entries_.erase(it);
  }

  asio::io_context& io_;
  asio::io_context::executor_type executor_;
  mutable std::mutex mu_;
  bool open_ = true;
  std::uint64_t serial_ = 0;
  std::map<std::uint64_t, Entry> entries_;
};

// Keeps one loop's timers and closes them when the loop shuts down. Asio
// shuts services down in the reverse order of their making, so this one
// goes before the scheduler, whose queue still holds whatever was posted.
class LoopTimerService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LoopTimerService(asio::io_context& io)
      : service(io), timers_(std::make_shared<LoopTimers>(io)) {}

  const std::shared_ptr<LoopTimers>& timers() const { return timers_; }

 private:
  void shutdown() override { timers_->close(); }

  std::shared_ptr<LoopTimers> timers_;
};

}  // namespace

std::shared_ptr<DeadlineTimers> loopTimers(const asio::any_io_executor& executor) {
  const auto* loop = executor.target<asio::io_context::executor_type>();
  if (loop == nullptr) return nullptr;
  return asio::use_service<LoopTimerService>(loop->context()).timers();
}

}  // namespace korvo::net
