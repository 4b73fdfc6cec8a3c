// The session's heartbeat task: tells the parent, every heartbeat interval,
// that the agent is alive, what it runs, what it can do and how the host is.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "agent/config.h"
#include "agent/control/control_writer.h"
#include "agent/control/telemetry.h"
#include "base/context.h"
#include "transport/net.h"

namespace korvo::agent {

// The heartbeat's time: replaced in tests so that the schedule is exact.
struct HeartbeatClock {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::function<TimePoint()> now = std::chrono::steady_clock::now;
  // Waits on the event loop until `at` or until the context ends; true
  // when it ended. Empty: a timer of the loop.
  std::function<net::Task<bool>(const Context&, TimePoint)> waitUntil;
};

// A coroutine on the event loop, until the session context ends or a send
// fails. The first heartbeat leaves at once; later ones at start + k *
// config.Heartbeat, and a tick that falls due while a send is still in
// progress is dropped rather than sent late. A failed send is not logged:
// the parent notices the silence, and the session ends when its reading
// side fails. `sent`, when given, learns the time of each heartbeat
// written. The writer, collector and configuration outlive the task.
net::Task<void> heartbeatLoop(Context sessionCtx, std::shared_ptr<ControlWriter> writer,
                              TelemetryCollector& collector, const Config& config,
                              HeartbeatClock clock = {}, std::function<void(Time)> sent = {});

}  // namespace korvo::agent
