// The table that maps an action name to the code that runs it. Each module
// that implements actions offers an add...Actions(table) function, and
// commandActions() (command_runner.h) calls them all; an action that is in
// no table is unsupported.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "agent/commands/payload.h"
#include "agent/commands/shell.h"
#include "agent/config.h"
#include "base/context.h"
#include "protocol/records.h"

namespace korvo::agent {

struct ActionRequest {
  const Context& ctx;  // the command's own context, carrying its deadline
  const Config& config;
  const protocol::Command& command;
  const Payload& payload;
};

using ActionHandler = std::function<CommandOutput(const ActionRequest&)>;
using ActionTable = std::map<std::string, ActionHandler, std::less<>>;

// Largest text "file.read" returns.
inline constexpr std::size_t kMaxFileReadBytes = 131'072;

// "file.read", "file.write", "service.list", "process.list",
// "terminal.run", "system.status", "node.reboot", "node.shutdown".
void addBuiltinActions(ActionTable& table);

struct ServiceProbes;  // agent/service/korvo_service.h
// "korvo.start", "korvo.stop", "korvo.restart", "logs.tail",
// "instance.decommission"; tests pass their own systemd probes.
void addServiceActions(ActionTable& table);
void addServiceActions(ActionTable& table, const ServiceProbes& probes);

// "korvo.install", "korvo.upgrade", "korvo.uninstall", "extension.install",
// "extension.uninstall", "agent.upgrade".
void addArtifactActions(ActionTable& table);
void addArtifactActions(ActionTable& table, const ServiceProbes& probes);

// "instance.provision", "instance.unprovision".
void addProvisionActions(ActionTable& table);

}  // namespace korvo::agent
