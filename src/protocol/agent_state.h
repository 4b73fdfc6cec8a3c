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

}  // namespace korvo::protocol

namespace korvo {

template <>
struct RecordTraits<protocol::AgentState> {
  using R = protocol::AgentState;
  static constexpr std::string_view kName = "agentState";
  static constexpr auto kMembers = std::make_tuple(
      member("device_identity", &R::DeviceIdentity),
      member("device_private_key", &R::DevicePrivateKey),
      member("node_id", &R::NodeID),
      member("instance_id", &R::InstanceID),
      member("connection_token", &R::ConnectionToken),
      member("assignment_epoch", &R::AssignmentEpoch),
      member("controller_group_id", &R::ControllerGroupID, kOmitEmpty),
      member("controller_node_id", &R::ControllerNodeID, kOmitEmpty),
      member("controller_endpoints", &R::ControllerEndpoints, kOmitEmpty),
      member("manager", &R::Manager),
      member("cluster_id", &R::ClusterID),
      member("role", &R::Role),
      member("deployment_id", &R::DeploymentID, kOmitEmpty),
      member("device_certificate", &R::DeviceCertificate, kOmitEmpty),
      member("device_certificate_expires_at", &R::DeviceCertificateExpiresAt));
};

}  // namespace korvo

namespace korvo::protocol {

// The file's text: pretty-printed with two blanks per level.
std::string encodeAgentState(const AgentState& state);
Result<AgentState> decodeAgentState(std::string_view text);

}  // namespace korvo::protocol
