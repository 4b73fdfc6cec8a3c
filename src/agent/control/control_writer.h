// The one way out to the parent during a control session. Every message
// goes through the session's writer, one queue consumed on the event loop;
// durable events are numbered and stored in the event journal before they
// are written. Threads (command tasks, desired-state jobs) call write and
// writeEvent, which wait until their message is written or has failed;
// coroutines on the event loop (the heartbeat, shells, tunnels) await
// writeFromLoop, since a blocking call there would wait for the very loop
// it blocks.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "transport/net.h"

namespace korvo::agent {

class ControlWriter {
 public:
  virtual ~ControlWriter() = default;
  // A plain message (tunnel and shell traffic), written once.
  virtual Result<void> write(const Context& ctx, const JsonFields& message) = 0;
  // A durable event body ("command.accepted", "command.result",
  // "instance.observation"): stored with its event ID and sequence, then
  // written. A failure to store writes nothing; a failed write leaves the
  // event stored for the next session's replay.
  virtual Result<void> writeEvent(const Context& ctx, const JsonFields& body) = 0;
  // A plain message from a coroutine on the event loop. The default suits
  // writers that never block.
  virtual net::Task<Result<void>> writeFromLoop(JsonFields message) {
    co_return write(Context::background(), message);
  }
};

}  // namespace korvo::agent
