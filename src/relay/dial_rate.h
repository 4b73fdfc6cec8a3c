// A bound on how fast the relay opens control connections to its parent, so
// that a restarted relay, or a parent coming back, is not met by every
// session's handshake at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "transport/net.h"

namespace korvo::relay {

// At most `perSecond` turns a second across every thread; callers get their
// turns in the order they asked for them.
class DialRate {
 public:
  explicit DialRate(std::int64_t perSecond);
  // Waits for the caller's turn; the context's error when it ends first
  // (the turn is then lost, not given to the next caller early).
  net::Task<Result<void>> wait(const Context& ctx);

 private:
  using Clock = std::chrono::steady_clock;
  const Clock::duration interval_;
  std::mutex mu_;
  Clock::time_point next_{};
};

// The caller's turn at `rate`, at once without one.
net::Task<Result<void>> awaitDialTurn(const std::shared_ptr<DialRate>& rate, const Context& ctx);

}  // namespace korvo::relay
