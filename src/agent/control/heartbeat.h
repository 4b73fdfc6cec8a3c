// The session's heartbeat task: tells the parent, every heartbeat interval,
// that the agent is alive, what it runs, what it can do and how the host is.
#pragma once

#include <chrono>
#include <functional>

#include "agent/config.h"
#include "agent/control/control_writer.h"
#include "agent/control/telemetry.h"
#include "base/context.h"

namespace korvo::agent {

// The heartbeat's time: replaced in tests so that the schedule is exact.
struct HeartbeatClock {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::function<TimePoint()> now = std::chrono::steady_clock::now;
  // Waits until `at` or until the context ends; true when it ended.
  std::function<bool(const Context&, TimePoint)> waitUntil = [](const Context& ctx, TimePoint at) {
    return ctx.waitFor(std::chrono::duration_cast<Duration>(at - std::chrono::steady_clock::now()));
  };
};

// Runs on the calling thread until the session context ends or a send
// fails. The first heartbeat leaves at once; later ones at start + k *
// config.Heartbeat, and a tick that falls due while a send is still in
// progress is dropped rather than sent late. A failed send is not logged:
// the parent notices the silence, and the session ends when its reading
// side fails. `sent`, when given, learns the time of each heartbeat
// written.
void heartbeatLoop(const Context& sessionCtx, ControlWriter& writer, TelemetryCollector& collector,
                   const Config& config, const HeartbeatClock& clock = {},
                   const std::function<void(Time)>& sent = {});

}  // namespace korvo::agent
