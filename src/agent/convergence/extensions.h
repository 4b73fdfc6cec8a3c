// The extension job: switches installed plugins, skills and applications on
// or off and sets their configuration through the local Korvo API.
// Installing and removing them is left to signed artifact commands.
#pragma once

#include <string>
#include <string_view>

#include "agent/config.h"
#include "agent/control/control_writer.h"
#include "agent/convergence/korvo_api.h"
#include "agent/convergence_gate.h"
#include "base/context.h"
#include "protocol/records.h"

namespace korvo::agent {

// Holds the gate lock for the whole job. A generation not above the gate's
// entry is ignored without a request or report. Assignments are applied in
// order, once each; the first failure ends the job as "failed".
void applyDesiredExtensions(const Context& ctx, ControlWriter& writer, ConvergenceGate& gate,
                            const Config& config, const protocol::DesiredExtensions& desired);

// One assignment: the configuration (plugins and applications, when it is
// not empty or {}) and then the switch request.
Result<void> applyExtensionSettings(const Context& ctx, const std::string& target,
                                    const Config& config,
                                    const protocol::ExtensionAssignment& item);

// One request that must answer 2xx; otherwise "Korvo extension request
// PATH returned N: body".
Result<void> postKorvoExtension(const Context& ctx, std::string_view target, const Config& config,
                                std::string_view method, std::string_view path,
                                const JsonBody& body);

}  // namespace korvo::agent
