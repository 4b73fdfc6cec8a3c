#include "agent/commands/command_runner.h"

#include "base/logger.h"
#include "base/strings.h"
#include "protocol/messages.h"

namespace korvo::agent {
namespace {

constexpr std::string_view kSucceeded = "succeeded";
constexpr std::string_view kFailed = "failed";

ActionTable buildActions() {
  ActionTable table;
  addBuiltinActions(table);
  addServiceActions(table);
  addArtifactActions(table);
  addProvisionActions(table);
  // Further command modules register their actions here.
  return table;
}

struct Outcome {
  std::string_view status;
  std::string result;
};

Outcome outcomeOf(CommandOutput out) {
  Outcome o{kSucceeded, std::move(out.text)};
  if (out.error) {
    o.status = kFailed;
    if (!o.result.empty()) o.result += '\n';
    o.result += out.error->message();
  }
  // A byte cut: the Manager gets a bounded event even if a multi-byte
  // character is split; the marker says so.
  if (o.result.size() > kMaxResultBytes) {
    o.result.resize(kMaxResultBytes);
    o.result += kTruncatedMarker;
  }
  return o;
}

}  // namespace

Duration commandTimeout(const Payload& payload, Duration configured) {
  const std::int64_t seconds = payload.number("timeout_seconds");
  if (seconds < 1) return configured;
  // Capped in whole seconds: a huge count would overflow as nanoseconds.
  if (seconds >= std::chrono::duration_cast<std::chrono::seconds>(kMaxCommandTimeout).count()) {
    return kMaxCommandTimeout;
  }
  return std::chrono::seconds(seconds);
}

const ActionTable& commandActions() {
  static const ActionTable table = buildActions();
  return table;
}

CommandOutput executeCommand(const Context& ctx, const Config& config,
                             const protocol::Command& command) {
  return executeCommand(ctx, config, command, commandActions());
}

CommandOutput executeCommand(const Context& ctx, const Config& config,
                             const protocol::Command& command, const ActionTable& actions) {
  const Payload payload = Payload::parse(command.Payload);
  const Context commandCtx = ctx.withTimeout(commandTimeout(payload, config.CommandTimeout));
  // Whatever the action left bound to its context (a child process, a
  // wait) ends with the command.
  struct Release {
    const Context& c;
    ~Release() { c.cancel(); }
  } release{commandCtx};

  const auto it = actions.find(command.Action);
  if (it == actions.end()) return {"", Error("unsupported action " + quote(command.Action))};
  return it->second(ActionRequest{commandCtx, config, command, payload});
}

void executeAndReport(const Context& ctx, ControlWriter& writer, const CompleteFn& complete,
                      const std::string& agentInstanceID, const Config& config,
                      const protocol::Command& command, const ExecuteOptions& options) {
  CommandOutput out;
  if (!command.InstanceID.empty() && !agentInstanceID.empty() &&
      command.InstanceID != agentInstanceID) {
    out.error = Error("command instance " + command.InstanceID + " does not match Agent instance " +
                      agentInstanceID);
  } else {
    out = executeCommand(ctx, config, command,
                         options.actions != nullptr ? *options.actions : commandActions());
  }
  const Outcome outcome = outcomeOf(std::move(out));

  // Reported only once recorded: a result the ledger does not hold could
  // be contradicted by the ledger's answer to a repeated delivery.
  if (auto saved = complete(command, outcome.status, outcome.result); !saved) {
    log::error("persist command result", {{"command_id", command.ID}, {"err", saved.error()}});
    return;
  }
  if (auto sent = writer.writeEvent(
          ctx, protocol::commandResultMessage(command.ID, outcome.status, outcome.result));
      !sent) {
    log::error("report command result", {{"command_id", command.ID}, {"err", sent.error()}});
  }

  if (outcome.status == kSucceeded && command.Action == "agent.upgrade" && options.restartAgent) {
    const Error err = options.restartAgent();
    log::error("restart upgraded Agent failed", {{"err", err}});
  }
}

}  // namespace korvo::agent
