// The one way out to the parent during a control session. Every message
// goes through the session's writer, which serialises writes; durable
// events are numbered and stored in the event journal before they are
// written. Callers are threads (command tasks, the heartbeat, convergence
// jobs, the read loop); each call blocks until its write is done or has
// failed, at most 5 seconds. Coroutines on the event loop (shells, tunnels)
// use writeFromLoop.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "transport/net.h"

namespace korvo::agent {

class ControlWriter {
 public:
  virtual ~ControlWriter() = default;
  // A plain message (heartbeats, tunnel and shell traffic), written once.
  virtual Result<void> write(const Context& ctx, const JsonFields& message) = 0;
  // A durable event body ("command.accepted", "command.result",
  // "instance.observation"): stored with its event ID and sequence, then
  // written. A failure to store writes nothing; a failed write leaves the
  // event stored for the next session's replay.
  virtual Result<void> writeEvent(const Context& ctx, const JsonFields& body) = 0;
  // A plain message from a coroutine on the event loop, where a blocking
  // write would wait for the very loop it blocks. The default suits
  // writers that never block.
  virtual net::Task<Result<void>> writeFromLoop(JsonFields message) {
    co_return write(Context::background(), message);
  }
};

}  // namespace korvo::agent
