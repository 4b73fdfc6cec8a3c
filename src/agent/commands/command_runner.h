// Running one command from the Manager: the dispatcher that turns an
// action name into work under the command's deadline, and the task that
// checks the command's instance, runs it, records the outcome in the
// command ledger and reports it as a durable "command.result" event.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/commands/actions.h"
#include "agent/commands/payload.h"
#include "agent/commands/shell.h"
#include "agent/config.h"
#include "agent/control/control_writer.h"
#include "base/context.h"
#include "base/error.h"
#include "base/times.h"
#include "protocol/records.h"

namespace korvo::agent {

// Longest result text a report carries before "\n[truncated]" is added.
inline constexpr std::size_t kMaxResultBytes = 131'072;
inline constexpr std::string_view kTruncatedMarker = "\n[truncated]";
// The longest time limit a payload may ask for.
inline constexpr Duration kMaxCommandTimeout = std::chrono::seconds(900);

// The command's time limit: the payload's whole `timeout_seconds` when it
// is 1 or more (at most 900 s), else `configured` (the command-timeout
// setting).
Duration commandTimeout(const Payload& payload, Duration configured);

// Every action the agent knows: the built-ins and what the other command
// modules add.
const ActionTable& commandActions();

// Dispatches on the exact action name under a child context with the
// command's deadline, released on return. An action that is in no table
// fails with "unsupported action %q".
CommandOutput executeCommand(const Context& ctx, const Config& config,
                             const protocol::Command& command);
CommandOutput executeCommand(const Context& ctx, const Config& config,
                             const protocol::Command& command, const ActionTable& actions);

// The ledger's completion (AgentCommandLedger::complete).
using CompleteFn = std::function<Result<void>(const protocol::Command&, std::string_view status,
                                              std::string_view result)>;
// Replaces the process image with the upgraded agent; it returns only when
// that failed, with the reason.
using RestartAgentFn = std::function<Error()>;

struct ExecuteOptions {
  const ActionTable* actions = nullptr;  // nullptr: commandActions()
  // Called after a succeeded "agent.upgrade" has been recorded and
  // reported; without it the old image keeps running.
  RestartAgentFn restartAgent;
};

// The whole life of one command task. `ctx` is the control session's: when
// the session ends the command is cancelled as at its deadline, and its
// failed result is still recorded and handed to the writer, whose journal
// keeps it for the next session. Failures are logged, never returned.
void executeAndReport(const Context& ctx, ControlWriter& writer, const CompleteFn& complete,
                      const std::string& agentInstanceID, const Config& config,
                      const protocol::Command& command, const ExecuteOptions& options = {});

}  // namespace korvo::agent
