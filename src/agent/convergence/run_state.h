// The run-state job: starts or stops the local Korvo service when the
// desired run state differs from the one this process last applied.
#pragma once

#include <functional>
#include <string_view>

#include "agent/commands/shell.h"
#include "agent/config.h"
#include "agent/control/control_writer.h"
#include "agent/convergence_gate.h"
#include "agent/service/korvo_service.h"
#include "base/context.h"
#include "protocol/records.h"

namespace korvo::agent {

// The service control the job calls with "start" or "stop".
using ServiceControlFn = CommandOutput(const Context& ctx, std::string_view action,
                                       const Config& config);
using ServiceControl = std::function<ServiceControlFn>;

// Holds the gate lock for the whole job, report included. An instance whose
// desired run state equals the gate's entry is left alone; otherwise
// "stopped" stops the service and any other word starts it. The gate takes
// the word only when the service call succeeded; the outcome is reported
// as an "instance.observation" either way.
void applyDesiredState(const Context& ctx, ControlWriter& writer, ConvergenceGate& gate,
                       const Config& config, const protocol::KorvoInstance& instance,
                       ServiceControl service = static_cast<ServiceControlFn*>(manageKorvoService));

}  // namespace korvo::agent
