// The supervisor loop: brings the stored state in line with the settings,
// makes sure a device key exists, enrolls when needed, opens the event
// journal and the command ledger, and then keeps exactly one control
// session alive at a time — renewing the client certificate, failing over
// between controllers, re-enrolling when the parent rejects the stored
// credential, and reconnecting with growing, randomly spread delays.
#pragma once

#include <functional>

#include "agent/commands/command_runner.h"
#include "agent/config.h"
#include "agent/control/enrollment.h"
#include "agent/control/session.h"
#include "base/context.h"
#include "base/files.h"

namespace korvo::agent {

struct SupervisorOptions {
  Clock clock = realClock();
  // Measures how long a session lasted.
  std::function<std::chrono::steady_clock::time_point()> monotonic = std::chrono::steady_clock::now;
  // Blocking wait of the loop itself; false when the context ended first.
  std::function<bool(const Context&, Duration)> wait = [](const Context& ctx, Duration d) {
    return !ctx.waitFor(d);
  };
  // The random spread added to every wait of the loop: 0 to 799 ms.
  std::function<Duration()> spread;
  FileLayer* files = &realFiles();
  // Per-session handlers of desired state and remote access.
  std::function<std::unique_ptr<SessionHandlers>()> handlers;
  // At the end, command tasks get this long to record their outcomes. One
  // that is still running then (a read of a FIFO nobody writes, a hung file
  // system) is not waited for: `leave` is called with the loop's result and
  // must end the process, since the tasks still use the supervisor. Without
  // `leave`, the end waits for every task.
  Duration stopGrace = std::chrono::seconds(3);
  std::function<void(const Result<void>&)> leave;
  // Replaces the process with the upgraded agent after a succeeded
  // "agent.upgrade" is recorded and reported; without it the old image
  // keeps running.
  RestartAgentFn restartAgent;
  // SIGINT and SIGTERM cancel `ctx`, watched on the agent's event loop.
  bool stopOnSignals = false;
};

// Returns the context's error after a stop, or the first fatal error.
Result<void> runSupervisor(const Context& ctx, const Config& config,
                           SupervisorOptions options = {});

}  // namespace korvo::agent
