#include "relay/dial_rate.h"

#include <algorithm>

namespace korvo::relay {

DialRate::DialRate(std::int64_t perSecond)
    : interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                std::max<std::int64_t>(perSecond, 1)) {}

net::Task<Result<void>> DialRate::wait(const Context& ctx) {
  const auto now = Clock::now();
  Clock::time_point turn;
  {
    std::lock_guard lock(mu_);
    turn = std::max(now, next_);
    next_ = turn + interval_;
  }
  if (turn <= now) co_return Result<void>{};
  co_return co_await net::sleepFor(ctx, std::chrono::duration_cast<Duration>(turn - now));
}

net::Task<Result<void>> awaitDialTurn(const std::shared_ptr<DialRate>& rate, const Context& ctx) {
  if (!rate) co_return Result<void>{};
  co_return co_await rate->wait(ctx);
}

}  // namespace korvo::relay
