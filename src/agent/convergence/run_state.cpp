#include "agent/convergence/run_state.h"

#include <mutex>
#include <string>

#include "agent/convergence/observation.h"
#include "base/logger.h"
#include "base/strings.h"

namespace korvo::agent {

void applyDesiredState(const Context& ctx, ControlWriter& writer, ConvergenceGate& gate,
                       const Config& config, const protocol::KorvoInstance& instance,
                       ServiceControl service) {
  const std::string& id = instance.ID;
  const std::string& desired = instance.DesiredRunState;

  // Held until the report is with the writer, so that a job of a newer
  // session cannot act on the gate before this one's outcome is journalled.
  std::lock_guard lock(gate.mu);
  const auto applied = gate.state.find(id);
  if ((applied == gate.state.end() ? std::string() : applied->second) == desired) return;

  const bool stop = desired == "stopped";
  const CommandOutput out = service(ctx, stop ? "stop" : "start", config);

  protocol::InstanceObservation observation;
  observation.InstanceID = id;
  observation.ProcessState = stop ? "stopped" : "running";
  observation.HealthState = stop ? "unknown" : "ready";
  if (out.error) {
    observation.ProcessState = "stopped";
    observation.HealthState = "unhealthy";
    observation.LastError = std::string(trimSpace(out.error->message()));
    log::warn("apply desired state", {{"instance_id", id},
                                      {"state", desired},
                                      {"err", *out.error},
                                      {"output", out.text}});
  } else {
    gate.state[id] = desired;
    log::info("desired state applied", {{"instance_id", id}, {"state", desired}});
  }
  reportObservation(ctx, writer, observation, "report instance observation");
}

}  // namespace korvo::agent
