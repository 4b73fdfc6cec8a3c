#include "agent/control/heartbeat.h"

#include <chrono>

#include "protocol/messages.h"

namespace korvo::agent {

void heartbeatLoop(const Context& sessionCtx, ControlWriter& writer, TelemetryCollector& collector,
                   const Config& config, const HeartbeatClock& clock,
                   const std::function<void(Time)>& sent) {
  // Start-up refuses a non-positive interval; should one slip through, a
  // one-second floor keeps this loop from spinning.
  const Duration interval =
      config.Heartbeat.count() > 0 ? config.Heartbeat : Duration(std::chrono::seconds(1));
  const protocol::CapabilityMap capabilities =
      protocol::capabilityMap(config.Role, config.DockerProvisioner);
  const HeartbeatClock::TimePoint start = clock.now();

  while (!sessionCtx.done()) {
    const protocol::NodeTelemetry telemetry = collector.collect();
    const Time at = Time::now();
    if (!writer.write(sessionCtx, protocol::heartbeatMessage(at, telemetry, capabilities))) {
      return;
    }
    if (sent) sent(at);
    // The schedule is anchored at the start, so slow sends neither push
    // later heartbeats back nor cause a burst to catch up.
    const Duration elapsed = std::chrono::duration_cast<Duration>(clock.now() - start);
    const auto ticks = elapsed / interval + 1;
    const auto next =
        start + std::chrono::duration_cast<HeartbeatClock::TimePoint::duration>(ticks * interval);
    if (clock.waitUntil(sessionCtx, next)) return;
  }
}

}  // namespace korvo::agent
