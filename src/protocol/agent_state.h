// The agent state file's record. The agent writes it; a Cluster Host that
// runs beside a controller agent reads its node ID, key and certificate, so
// the format binds both programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/times.h"
#include "protocol/records.h"

namespace korvo::protocol {

struct AgentState {
  std::string DeviceIdentity;
  std::string DevicePrivateKey;
  std::string NodeID;
  std::string InstanceID;
  std::string ConnectionToken;
  std::int64_t AssignmentEpoch = 0;
  std::string ControllerGroupID;                       // omitted when empty
  std::string ControllerNodeID;                        // omitted when empty
  std::vector<ControllerEndpoint> ControllerEndpoints;  // omitted when empty
  std::string Manager;
  std::string ClusterID;
  std::string Role;
  std::string DeploymentID;       // omitted when empty
  std::string DeviceCertificate;  // PEM, omitted when empty
  Time DeviceCertificateExpiresAt;

  bool operator==(const AgentState&) const = default;
};

// The file's text: pretty-printed with two blanks per level.
std::string encodeAgentState(const AgentState& state);
Result<AgentState> decodeAgentState(std::string_view text);

}  // namespace korvo::protocol
