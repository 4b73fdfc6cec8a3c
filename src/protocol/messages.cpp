#include "protocol/messages.h"

#include <boost/json/monotonic_resource.hpp>

#include "base/json_reader.h"

namespace korvo::protocol {

namespace {

JsonFields typed(std::string_view type) { return JsonFields{{"type", jsonString(type)}}; }

template <typename T>
JsonFields withRecord(std::string_view type, std::string_view key, const T& record) {
  JsonFields f = typed(type);
  f.emplace(std::string(key), encodeJson(record));
  return f;
}

}  // namespace

Result<ManagerMessage> decodeManagerMessage(std::string_view text) {
  // The document lives for this call only, while the decoded records own
  // their text: its values come from a buffer on the stack (and blocks of
  // the heap beyond it), all freed at once, not one allocation each.
  unsigned char buffer[4096];
  boost::json::monotonic_resource arena(buffer, sizeof buffer);
  auto parsed = parseJson(text, &arena);
  if (!parsed) return fail(parsed.error());
  // A bare null would otherwise read as an empty envelope; it is no message.
  if (!parsed->is_object()) return fail("manager message is not a JSON object");
  const JsonNode root{&*parsed, text};

  return decodeRecord<ManagerMessage>(root);
}

InboundType inboundType(std::string_view type) {
  static constexpr std::pair<std::string_view, InboundType> kTypes[] = {
      {kTypeCommand, InboundType::Command},
      {kTypeEventAck, InboundType::EventAck},
      {kTypeDesiredSnapshot, InboundType::DesiredSnapshot},
      {kTypeDesiredInstance, InboundType::DesiredInstance},
      {kTypeDesiredConfig, InboundType::DesiredConfig},
      {kTypeDesiredExtensions, InboundType::DesiredExtensions},
      {kTypeTunnelRequest, InboundType::TunnelRequest},
      {kTypeTunnelWebSocketOpen, InboundType::TunnelWebSocketOpen},
      {kTypeTunnelWebSocketFrame, InboundType::TunnelWebSocketFrame},
      {kTypeTunnelWebSocketClose, InboundType::TunnelWebSocketClose},
      {kTypeShellOpen, InboundType::ShellOpen},
      {kTypeShellFrame, InboundType::ShellFrame},
      {kTypeShellResize, InboundType::ShellResize},
      {kTypeShellClose, InboundType::ShellClose},
  };
  for (const auto& [name, kind] : kTypes) {
    if (name == type) return kind;
  }
  return InboundType::Unknown;
}

bool isActionable(const ManagerMessage& m) {
  switch (inboundType(m.Type)) {
    case InboundType::Command: return m.Command.has_value();
    case InboundType::EventAck: return !m.EventID.empty();
    case InboundType::DesiredSnapshot: return !m.Instances.empty();
    case InboundType::DesiredInstance: return m.Instance.has_value();
    case InboundType::DesiredConfig: return m.Config.has_value();
    case InboundType::DesiredExtensions: return m.Extensions.has_value();
    case InboundType::TunnelRequest:
    case InboundType::TunnelWebSocketOpen: return m.Request.has_value();
    case InboundType::TunnelWebSocketFrame: return m.Frame.has_value();
    case InboundType::TunnelWebSocketClose: return m.Close.has_value();
    case InboundType::ShellOpen: return m.ShellOpen.has_value();
    case InboundType::ShellFrame: return m.ShellFrame.has_value();
    case InboundType::ShellResize: return m.ShellResize.has_value();
    case InboundType::ShellClose: return m.ShellClose.has_value();
    case InboundType::Unknown: return false;
  }
  return false;
}

CapabilityMap capabilityMap(std::string_view role, bool dockerProvisioning) {
  CapabilityMap caps{
      {std::string(kCapabilityRootShell), "v1"},
      {std::string(kCapabilitySnapshotArtifactRestore), "v1"},
  };
  if (role == "controller" && dockerProvisioning) {
    caps.emplace(std::string(kCapabilityProvisioner), "docker");
  }
  return caps;
}

JsonFields heartbeatMessage(const Time& timestamp, const NodeTelemetry& telemetry,
                            const CapabilityMap& capabilities) {
  JsonFields f = typed(kTypeHeartbeat);
  f.emplace("agent_version", jsonString(kAgentVersion));
  f.emplace("timestamp", jsonString(formatRFC3339(timestamp)));
  f.emplace("telemetry", encodeJson(telemetry));
  JsonWriter caps;
  caps.stringMap(capabilities);
  f.emplace("capabilities", caps.take());
  return f;
}

JsonFields commandAcceptedMessage(std::string_view commandID) {
  JsonFields f = typed(kTypeCommandAccepted);
  f.emplace("command_id", jsonString(commandID));
  return f;
}

JsonFields commandResultMessage(std::string_view commandID, std::string_view status,
                                std::string_view result) {
  JsonFields f = typed(kTypeCommandResult);
  f.emplace("command_id", jsonString(commandID));
  f.emplace("status", jsonString(status));
  f.emplace("result", jsonString(result));
  return f;
}

JsonFields instanceObservationMessage(const InstanceObservation& observation) {
  return withRecord(kTypeInstanceObservation, "observation", observation);
}

JsonFields tunnelResponseMessage(const TunnelResponse& response) {
  return withRecord(kTypeTunnelResponse, "response", response);
}

JsonFields tunnelWebSocketOpenedMessage(const TunnelWebSocketOpened& opened) {
  return withRecord(kTypeTunnelWebSocketOpened, "opened", opened);
}

JsonFields tunnelWebSocketFrameMessage(const TunnelWebSocketFrame& frame) {
  return withRecord(kTypeTunnelWebSocketFrame, "frame", frame);
}

JsonFields tunnelWebSocketFrameMessage(std::string_view id, std::int64_t messageType,
                                       std::string_view data) {
  // The record's members in its table's order, the bytes encoded as Base64
  // straight into the text: no Base64 string of their own, and no search
  // for escapes in an alphabet that needs none. The text gets its room at
  // once rather than growing member by member.
  std::string text;
  text.reserve(64 + id.size() + (data.size() + 2) / 3 * 4);
  JsonWriter w = JsonWriter::reusing(std::move(text));
  w.beginObject();
  w.member("id", id).member("message_type", messageType);
  w.key("data_base64").base64String(data);
  w.endObject();
  JsonFields f = typed(kTypeTunnelWebSocketFrame);
  f.emplace("frame", w.take());
  return f;
}

JsonFields tunnelWebSocketCloseMessage(const TunnelWebSocketClose& close) {
  return withRecord(kTypeTunnelWebSocketClose, "close", close);
}

JsonFields shellOpenedMessage(const ShellOpened& opened) {
  return withRecord(kTypeShellOpened, "shell_opened", opened);
}

JsonFields shellFrameMessage(const ShellFrame& frame) {
  return withRecord(kTypeShellFrame, "shell_frame", frame);
}

JsonFields shellCloseMessage(const ShellClose& close) {
  return withRecord(kTypeShellClose, "shell_close", close);
}

}  // namespace korvo::protocol
