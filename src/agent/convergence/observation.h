// Reporting what a convergence job found, and the bounded retry the
// configuration job uses.
#pragma once

#include <functional>
#include <string_view>

#include "agent/control/control_writer.h"
#include "base/context.h"
#include "protocol/records.h"

namespace korvo::agent {

// Hands an "instance.observation" event to the writer's durable path. A
// failure is logged at warning level as `logMessage` ("report instance
// observation", "report config observation", "report extension
// observation") with instance_id and err; nothing else follows from it.
void reportObservation(const Context& ctx, ControlWriter& writer,
                       const protocol::InstanceObservation& observation,
                       std::string_view logMessage);

// Waits `d` or until `ctx` ends; fails with the context's error then.
using RetrySleep = std::function<Result<void>(const Context& ctx, Duration d)>;
Result<void> sleepOrDone(const Context& ctx, Duration d);

// Runs `op` up to `attempts` times (at least once), waiting `initial`,
// then twice that, up to `max`, between attempts. The end of the context
// during a wait returns the context's error.
Result<void> retryOperation(const Context& ctx, int attempts, Duration initial, Duration max,
                            const std::function<Result<void>()>& op,
                            const RetrySleep& sleep = sleepOrDone);

}  // namespace korvo::agent
