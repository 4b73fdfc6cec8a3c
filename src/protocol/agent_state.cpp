#include "protocol/agent_state.h"

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace korvo::protocol {

std::string encodeAgentState(const AgentState& s) {
  JsonWriter w("  ");
  w.beginObject();
  w.member("device_identity", s.DeviceIdentity);
  w.member("device_private_key", s.DevicePrivateKey);
  w.member("node_id", s.NodeID);
  w.member("instance_id", s.InstanceID);
  w.member("connection_token", s.ConnectionToken);
  w.member("assignment_epoch", s.AssignmentEpoch);
  if (!s.ControllerGroupID.empty()) w.member("controller_group_id", s.ControllerGroupID);
  if (!s.ControllerNodeID.empty()) w.member("controller_node_id", s.ControllerNodeID);
  if (!s.ControllerEndpoints.empty()) {
    w.key("controller_endpoints").beginArray();
    for (const auto& e : s.ControllerEndpoints) encode(w, e);
    w.endArray();
  }
  w.member("manager", s.Manager);
  w.member("cluster_id", s.ClusterID);
  w.member("role", s.Role);
  if (!s.DeploymentID.empty()) w.member("deployment_id", s.DeploymentID);
  if (!s.DeviceCertificate.empty()) w.member("device_certificate", s.DeviceCertificate);
  w.member("device_certificate_expires_at", formatRFC3339(s.DeviceCertificateExpiresAt));
  w.endObject();
  return w.take();
}

Result<AgentState> decodeAgentState(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc) return fail(doc.error());
  AgentState s;
  JsonObjectReader r(JsonNode{&*doc, text}, "agentState");
  r.text("device_identity", s.DeviceIdentity);
  r.text("device_private_key", s.DevicePrivateKey);
  r.text("node_id", s.NodeID);
  r.text("instance_id", s.InstanceID);
  r.text("connection_token", s.ConnectionToken);
  r.int64("assignment_epoch", s.AssignmentEpoch);
  r.text("controller_group_id", s.ControllerGroupID);
  r.text("controller_node_id", s.ControllerNodeID);
  r.list("controller_endpoints", s.ControllerEndpoints, decodeControllerEndpoint);
  r.text("manager", s.Manager);
  r.text("cluster_id", s.ClusterID);
  r.text("role", s.Role);
  r.text("deployment_id", s.DeploymentID);
  r.text("device_certificate", s.DeviceCertificate);
  r.time("device_certificate_expires_at", s.DeviceCertificateExpiresAt);
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return s;
}

}  // namespace korvo::protocol
