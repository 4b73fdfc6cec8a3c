// The supervisor loop: brings the stored state in line with the settings,
// makes sure a device key exists, enrolls when needed, and then keeps the
// agent running until the context ends.
#pragma once

#include "agent/config.h"
#include "agent/enrollment.h"
#include "base/context.h"
#include "base/files.h"

namespace korvo::agent {

// Runs on an event loop of its own in the calling thread. Returns the
// context's error after a stop, or the error that ended the loop.
Result<void> runSupervisor(const Context& ctx, const Config& config);

// The same as a coroutine, with the clock and the file layer to use.
net::Task<Result<void>> supervise(Context ctx, Config config, Clock clock, FileLayer& files);

}  // namespace korvo::agent
