// One control session: a WebSocket from the agent to one control endpoint,
// from the dial to the close, as coroutines on the agent's event loop: one
// reader that takes the parent's messages in order and dispatches each
// one, and the session's writer. It resends the stored durable events
// first, then starts the heartbeat and the reader.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent_metrics.h"
#include "agent/control/command_ledger.h"
#include "agent/config.h"
#include "agent/convergence_gate.h"
#include "agent/control/enrollment.h"
#include "agent/control/journal.h"
#include "agent/control/session_writer.h"
#include "agent/task_group.h"
#include "protocol/messages.h"
#include "transport/io_runtime.h"

namespace korvo::agent {

// The parent refused the stored credential (HTTP 401, 404 or 409 on
// connect): the supervisor re-enrolls.
extern const Error kCredentialRejected;

// What a session hands to the desired-state jobs and the remote-access
// tables. The defaults do nothing; the handlers of each kind of message
// fill them in. One object per session; every call but the jobs' comes on
// the event loop, from the session's reader.
class SessionHandlers {
 public:
  virtual ~SessionHandlers() = default;
  // Jobs, run one at a time for the session's convergence queue on a
  // thread of the task pool.
  virtual void runStateJob(const Context&, ControlWriter&, const protocol::KorvoInstance&) {}
  virtual void configJob(const Context&, ControlWriter&, const protocol::DesiredConfig&) {}
  virtual void extensionsJob(const Context&, ControlWriter&, const protocol::DesiredExtensions&) {}
  // Remote access. Requests and openings start work of their own on the
  // loop; a frame is queued at once, unless its tunnel's queue is full:
  // the task returned then holds up the reader (back-pressure) until there
  // is room or the tunnel gives up.
  virtual void tunnelRequest(const Context&, std::shared_ptr<ControlWriter>,
                             const protocol::TunnelRequest&) {}
  virtual void tunnelOpen(const Context&, std::shared_ptr<ControlWriter>,
                          const protocol::TunnelRequest&) {}
  virtual std::optional<net::Task<void>> tunnelFrame(protocol::TunnelWebSocketFrame) {
    return std::nullopt;
  }
  virtual void tunnelClose(const protocol::TunnelWebSocketClose&) {}
  virtual void shellOpen(const Context&, std::shared_ptr<ControlWriter>, const protocol::ShellOpen&) {}
  virtual void shellFrame(const protocol::ShellFrame&) {}
  virtual void shellResize(const protocol::ShellResize&) {}
  virtual void shellClose(const protocol::ShellClose&) {}
  // The end of the session, after its context was cancelled.
  virtual void closeShells() {}
  virtual void closeTunnels() {}
};

// What a session works with, owned by the supervisor.
struct SessionEnv {
  transport::IoRuntime& io;
  ConvergenceGate& gate;
  std::shared_ptr<AgentEventJournal> journal;
  std::shared_ptr<AgentCommandLedger> ledger;
  // The fsync'd saves of the journal and the ledger, off the event loop.
  TaskPool& saves;
  // Blocking work: command tasks and desired-state jobs.
  TaskPool& tasks;
  // The heartbeat task, a coroutine on the loop until its context ends or
  // a write fails.
  std::function<net::Task<void>(const Context&, std::shared_ptr<ControlWriter>)> heartbeat;
  // Starts the task of a newly begun command; it records the outcome in
  // the ledger and reports it through the writer, also after the session.
  std::function<void(const Context&, std::shared_ptr<ControlWriter>,
                     std::shared_ptr<AgentCommandLedger>, const std::string& instanceID,
                     const protocol::Command&)>
      startCommand;
  std::function<std::unique_ptr<SessionHandlers>()> handlers;
  // Told when a session starts and ends; none in some tests.
  std::shared_ptr<AgentMetrics> metrics;
};

// How long a control connection may stay silent: a ping goes out after
// half of it, and a parent that answers nothing at all within the whole of
// it (its host died, a NAT forgot the connection) ends the session. Twice
// the heartbeat interval, within 2 to 60 seconds.
Duration keepAliveIdleTimeout(Duration heartbeat);

// The WebSocket URL of an endpoint for the stored node ID and epoch.
Result<std::string> connectURL(const std::string& endpointURL, const std::string& nodeID,
                               std::int64_t assignmentEpoch);

// Runs one session on the event loop and returns why it ended. The
// configuration, the state and the environment outlive it.
net::Task<Error> connect(Context ctx, ControlEndpoint endpoint, const Config& config,
                         const AgentState& state, SessionEnv& env);

}  // namespace korvo::agent
