// The configuration job: applies one generation of configuration changes to
// the local Korvo application through its loopback API, with bounded
// retries, and reports the outcome as an observation.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "agent/control/control_writer.h"
#include "agent/convergence/observation.h"
#include "agent/convergence_gate.h"
#include "base/context.h"
#include "protocol/records.h"

namespace korvo::agent {

// Holds the gate lock for the whole job. A generation not above the gate's
// entry is ignored without a request or report. Each change is tried up to
// 10 times (waits 250 ms doubling to 2 s, through `sleep`); the first change
// that still fails ends the job as "failed". Only a fully applied
// generation enters the gate.
void applyDesiredConfig(const Context& ctx, ControlWriter& writer, ConvergenceGate& gate,
                        const Config& config, const protocol::DesiredConfig& desired,
                        const RetrySleep& sleep = sleepOrDone);

// One change, dispatched by kind and operation, against `target`.
Result<void> applyKorvoConfigChange(const Context& ctx, std::string_view target,
                                    const Config& config, const protocol::ConfigChange& change);

// The object a change sends: its `spec` member if given, else its `value`,
// else {}.
// Both are raw JSON texts, empty when absent or null.
Result<boost::json::object> objectFromAny(std::string_view rawJson);

// The ID (text form, one trailing ".0" dropped) of the first object whose
// `member` has the text form `wanted`; empty when none matches.
std::string objectIDBy(const std::vector<boost::json::object>& objects, std::string_view member,
                       std::string_view wanted);

// "channel/main" and "main" both name "main" for prefix "channel".
std::string resourceUIDName(std::string_view uid, std::string_view prefix);

}  // namespace korvo::agent
