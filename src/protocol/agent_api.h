// The HTTP side of the agent API, which the Manager serves and a Cluster
// Host serves its own agents in the same form: the paths, the control
// connection's URL and the enrollment answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/times.h"
#include "protocol/records.h"

namespace korvo::protocol {

inline constexpr std::string_view kEnrollPath = "/api/v1/agent/enroll";
inline constexpr std::string_view kHeartbeatPath = "/api/v1/agent/heartbeat";
inline constexpr std::string_view kConnectPath = "/api/v1/agent/connect";
// The cluster tree, which a Cluster Host reads for its scope and passes on.
inline constexpr std::string_view kClustersPath = "/api/v1/clusters";

// The control connection's WebSocket URL at a parent whose base URL has
// `scheme` (lower case) and `authority` (host, and port when one was
// written): "wss" for "https", "ws" for anything else. The base URL's path
// and query are not part of it.
std::string connectURL(std::string_view scheme, std::string_view authority, std::string_view nodeID,
                       std::int64_t assignmentEpoch);

struct EnrolledNode {
  std::string ID;
  // Where a parent names the node's controller inside the node; a Cluster
  // Host falls back on it. Omitted when empty.
  std::string ControllerNodeID;

  bool operator==(const EnrolledNode&) const = default;
};

struct EnrolledInstance {
  std::string ID;

  bool operator==(const EnrolledInstance&) const = default;
};

// The answer to an enrollment.
struct EnrollResponse {
  EnrolledNode Node;
  EnrolledInstance Instance;
  std::int64_t AssignmentEpoch = 0;
  std::string WebSocketPath;  // accepted and not used
  std::string ConnectionToken;
  std::string ControllerGroupID;                        // omitted when empty
  std::string ControllerNodeID;                         // omitted when empty
  std::vector<ControllerEndpoint> ControllerEndpoints;  // always written, [] when empty
  std::string DeviceCertificate;                        // PEM; omitted when empty
  std::optional<Time> DeviceCertificateExpiresAt;       // omitted when absent

  bool operator==(const EnrollResponse&) const = default;
};

}  // namespace korvo::protocol

namespace korvo {

template <>
struct RecordTraits<protocol::EnrolledNode> {
  using R = protocol::EnrolledNode;
  static constexpr std::string_view kName = "enrollResponse.node";
  static constexpr auto kID = member("id", &R::ID);
  static constexpr auto kMembers =
      std::make_tuple(kID, member("controller_node_id", &R::ControllerNodeID, kOmitEmpty));
};

template <>
struct RecordTraits<protocol::EnrolledInstance> {
  using R = protocol::EnrolledInstance;
  static constexpr std::string_view kName = "enrollResponse.instance";
  static constexpr auto kMembers = std::make_tuple(member("id", &R::ID));
};

template <>
struct RecordTraits<protocol::EnrollResponse> {
  using R = protocol::EnrollResponse;
  static constexpr std::string_view kName = "enrollResponse";
  // The members a Cluster Host reads too, named once for both lists.
  static constexpr auto kNode = member("node", &R::Node);
  static constexpr auto kAssignmentEpoch = member("assignment_epoch", &R::AssignmentEpoch);
  static constexpr auto kConnectionToken = member("connection_token", &R::ConnectionToken);
  static constexpr auto kControllerNodeID =
      member("controller_node_id", &R::ControllerNodeID, kOmitEmpty);
  // Everything after the node, which the agent reads in part.
  static constexpr auto kAfterNode = std::make_tuple(
      member("instance", &R::Instance),
      kAssignmentEpoch,
      member("websocket_path", &R::WebSocketPath),
      kConnectionToken,
      member("controller_group_id", &R::ControllerGroupID, kOmitEmpty),
      kControllerNodeID,
      member("controller_endpoints", &R::ControllerEndpoints),
      member("device_certificate", &R::DeviceCertificate, kOmitEmpty),
      member("device_certificate_expires_at", &R::DeviceCertificateExpiresAt));
  static constexpr auto kMembers = std::tuple_cat(std::make_tuple(kNode), kAfterNode);
  // What a Cluster Host keeps of an answer it passes on byte for byte; the
  // rest is the agent's to judge.
  static constexpr auto kAssignmentMembers =
      std::make_tuple(kNode, kConnectionToken, kAssignmentEpoch, kControllerNodeID);
};

}  // namespace korvo

namespace korvo::protocol {

// The whole answer, as the agent reads it: of the node only its ID.
Result<EnrollResponse> decodeEnrollResponse(std::string_view text);
// Only the node, its token, epoch and controller, as a Cluster Host reads
// the answer before it passes it on.
Result<EnrollResponse> decodeEnrollAssignment(std::string_view text);

}  // namespace korvo::protocol
