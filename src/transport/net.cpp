#include "transport/net.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace korvo::net {

Task<Result<void>> sleepFor(const Context& ctx, Duration d) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::duration_cast<asio::steady_timer::duration>(d));
  CancelGuard guard(ctx, executor, [&timer] { timer.cancel(); });
  co_await timer.async_wait(kNoThrow);
  if (auto e = ctx.err()) co_return fail(*e);
  co_return Result<void>{};
}

}  // namespace korvo::net
