// The supervisor loop: owns the agent state and runs one control session
// at a time until the context ends.
#pragma once

#include "agent/config.h"
#include "base/context.h"

namespace korvo::agent {

// Returns the context's error after a stop, or the error that ended the
// loop.
Result<void> runSupervisor(const Context& ctx, const Config& config);

}  // namespace korvo::agent
