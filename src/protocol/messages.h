// Control-channel messages. Everything the parent sends is decoded into
// the one envelope ManagerMessage, whose `type` says which member matters;
// everything the agent sends is a flat map of members (JsonFields) written
// with sorted keys, built by the functions below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/times.h"
#include "protocol/message_types.h"
#include "protocol/records.h"
#include "protocol/remote_access.h"

namespace korvo::protocol {

// The version text is defined in a file of its own, so that a compiler
// working one file at a time cannot fold it into the code that uses it:
// it lives once in the program's data, and a copy of the binary with
// those bytes changed reports the changed version everywhere.
extern const char kAgentVersionText[];
inline const std::string_view kAgentVersion{kAgentVersionText};

// The largest message the agent, and a relay on its agents' connections,
// accepts: 24 MiB.
inline constexpr std::size_t kMaxMessageBytes = 25'165'824;

// The inbound envelope. Members other than the one `type` selects are
// normally absent; all are decoded strictly whatever the type, so a bad
// member anywhere rejects the message.
struct ManagerMessage {
  std::string Type;
  std::string EventID;         // "event.ack"
  std::uint64_t Sequence = 0;  // carried by durable events; not used on receipt
  std::vector<KorvoInstance> Instances;             // "desired.snapshot"
  std::optional<protocol::KorvoInstance> Instance;  // "desired.instance"
  std::optional<protocol::Command> Command;
  std::optional<protocol::TunnelRequest> Request;  // "tunnel.request", "tunnel.websocket.open"
  std::optional<protocol::TunnelWebSocketFrame> Frame;
  std::optional<protocol::TunnelWebSocketClose> Close;
  std::optional<protocol::DesiredConfig> Config;
  std::optional<protocol::DesiredExtensions> Extensions;
  std::optional<protocol::ShellOpen> ShellOpen;
  std::optional<protocol::ShellFrame> ShellFrame;
  std::optional<protocol::ShellResize> ShellResize;
  std::optional<protocol::ShellClose> ShellClose;

  bool operator==(const ManagerMessage&) const = default;
};

}  // namespace korvo::protocol

namespace korvo {

template <>
struct RecordTraits<protocol::ManagerMessage> {
  using R = protocol::ManagerMessage;
  static constexpr std::string_view kName = "ManagerMessage";
  static constexpr auto kMembers = std::make_tuple(
      member("type", &R::Type),
      member("event_id", &R::EventID, kOmitEmpty),
      member("sequence", &R::Sequence, kOmitEmpty),
      member("instances", &R::Instances, kOmitEmpty),
      member("instance", &R::Instance),
      member("command", &R::Command),
      member("request", &R::Request),
      member("frame", &R::Frame),
      member("close", &R::Close),
      member("config", &R::Config),
      member("extensions", &R::Extensions),
      member("shell_open", &R::ShellOpen),
      member("shell_frame", &R::ShellFrame),
      member("shell_resize", &R::ShellResize),
      member("shell_close", &R::ShellClose));
};

}  // namespace korvo

namespace korvo::protocol {

// One WebSocket message. Fails when the text is not JSON, not an object, or
// any known member has the wrong type or an out-of-range number.
Result<ManagerMessage> decodeManagerMessage(std::string_view text);

enum class InboundType {
  Unknown,
  Command,
  EventAck,
  DesiredSnapshot,
  DesiredInstance,
  DesiredConfig,
  DesiredExtensions,
  TunnelRequest,
  TunnelWebSocketOpen,
  TunnelWebSocketFrame,
  TunnelWebSocketClose,
  ShellOpen,
  ShellFrame,
  ShellResize,
  ShellClose,
};

// The exact type name's kind; any other text, whatever its case, is Unknown.
InboundType inboundType(std::string_view type);

// "tunnel.request" and the WebSocket tunnel's "tunnel.websocket.*".
inline bool isTunnelMessage(InboundType t) {
  return t == InboundType::TunnelRequest || t == InboundType::TunnelWebSocketOpen ||
         t == InboundType::TunnelWebSocketFrame || t == InboundType::TunnelWebSocketClose;
}

// Whether the message is one the agent acts on: a known type whose member
// is present. Text and list members (`event_id`, `instances`) count as
// absent when empty, since an empty one gives nothing to act on. Role
// rules (a controller ignoring desired run state) are the session's.
bool isActionable(const ManagerMessage& m);

// The agent's capabilities, advertised in heartbeats and enrollment labels.
using CapabilityMap = std::map<std::string, std::string>;
inline constexpr std::string_view kCapabilityRootShell = "korvo.cluster/capability.root-shell";
inline constexpr std::string_view kCapabilitySnapshotArtifactRestore =
    "korvo.cluster/capability.snapshot-artifact-restore";
inline constexpr std::string_view kCapabilityProvisioner = "korvo.cluster/provisioner";

// The provisioner entry appears only for role "controller" with docker
// provisioning switched on.
CapabilityMap capabilityMap(std::string_view role, bool dockerProvisioning);

// Agent -> parent messages. The durable ones (command.accepted,
// command.result, instance.observation) get `event_id` and `sequence` from
// the event journal before they are sent.
JsonFields heartbeatMessage(const Time& timestamp, const NodeTelemetry& telemetry,
                            const CapabilityMap& capabilities);
JsonFields commandAcceptedMessage(std::string_view commandID);
JsonFields commandResultMessage(std::string_view commandID, std::string_view status,
                                std::string_view result);
JsonFields instanceObservationMessage(const InstanceObservation& observation);
JsonFields tunnelResponseMessage(const TunnelResponse& response);
JsonFields tunnelWebSocketOpenedMessage(const TunnelWebSocketOpened& opened);
JsonFields tunnelWebSocketFrameMessage(const TunnelWebSocketFrame& frame);
// The same message for `data` itself, encoded as Base64 on the way.
JsonFields tunnelWebSocketFrameMessage(std::string_view id, std::int64_t messageType,
                                       std::string_view data);
JsonFields tunnelWebSocketCloseMessage(const TunnelWebSocketClose& close);
JsonFields shellOpenedMessage(const ShellOpened& opened);
JsonFields shellFrameMessage(const ShellFrame& frame);
JsonFields shellCloseMessage(const ShellClose& close);

}  // namespace korvo::protocol
