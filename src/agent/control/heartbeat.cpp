#include "agent/control/heartbeat.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "protocol/messages.h"

namespace korvo::agent {

namespace asio = net::asio;

namespace {

net::Task<bool> waitOnTimer(const Context& ctx, HeartbeatClock::TimePoint at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  net::CancelGuard guard(ctx, timer.get_executor(), [&timer] { timer.cancel(); });
  if (ctx.done()) co_return true;
  (void)co_await timer.async_wait(net::kNoThrow);
  co_return ctx.done();
}

}  // namespace

net::Task<void> heartbeatLoop(Context sessionCtx, std::shared_ptr<ControlWriter> writer,
                              TelemetryCollector& collector, const Config& config,
                              HeartbeatClock clock, std::function<void(Time)> sent) {
  // Start-up refuses a non-positive interval; should one slip through, a
  // one-second floor keeps this loop from spinning.
  const Duration interval =
      config.Heartbeat.count() > 0 ? config.Heartbeat : Duration(std::chrono::seconds(1));
  const protocol::CapabilityMap capabilities =
      protocol::capabilityMap(config.Role, config.DockerProvisioner);
  const HeartbeatClock::TimePoint start = clock.now();

  while (!sessionCtx.done()) {
    // /proc and the root file system's statistics answer from memory.
    const protocol::NodeTelemetry telemetry = collector.collect();
    const Time at = Time::now();
    JsonFields message = protocol::heartbeatMessage(at, telemetry, capabilities);
    auto written = co_await writer->writeFromLoop(std::move(message));
    if (!written) co_return;
    if (sent) sent(at);
    // The schedule is anchored at the start, so slow sends neither push
    // later heartbeats back nor cause a burst to catch up.
    const Duration elapsed = std::chrono::duration_cast<Duration>(clock.now() - start);
    const auto ticks = elapsed / interval + 1;
    const auto next =
        start + std::chrono::duration_cast<HeartbeatClock::TimePoint::duration>(ticks * interval);
    bool ended = false;
    if (clock.waitUntil) {
      ended = co_await clock.waitUntil(sessionCtx, next);
    } else {
      ended = co_await waitOnTimer(sessionCtx, next);
    }
    if (ended) co_return;
  }
}

}  // namespace korvo::agent
