// The `type` names of control-channel messages. They are compared byte for
// byte: "Command" or "command " is a message of no known type.
#pragma once

#include <string_view>

namespace korvo::protocol {

// Parent -> agent.
inline constexpr std::string_view kTypeCommand = "command";
inline constexpr std::string_view kTypeEventAck = "event.ack";
inline constexpr std::string_view kTypeDesiredSnapshot = "desired.snapshot";
inline constexpr std::string_view kTypeDesiredInstance = "desired.instance";
inline constexpr std::string_view kTypeDesiredConfig = "desired.config";
inline constexpr std::string_view kTypeDesiredExtensions = "desired.extensions";
inline constexpr std::string_view kTypeTunnelRequest = "tunnel.request";
inline constexpr std::string_view kTypeTunnelWebSocketOpen = "tunnel.websocket.open";
inline constexpr std::string_view kTypeShellOpen = "shell.open";
inline constexpr std::string_view kTypeShellResize = "shell.resize";

// Both directions.
inline constexpr std::string_view kTypeTunnelWebSocketFrame = "tunnel.websocket.frame";
inline constexpr std::string_view kTypeTunnelWebSocketClose = "tunnel.websocket.close";
inline constexpr std::string_view kTypeShellFrame = "shell.frame";
inline constexpr std::string_view kTypeShellClose = "shell.close";

// Agent -> parent.
inline constexpr std::string_view kTypeHeartbeat = "heartbeat";
inline constexpr std::string_view kTypeCommandAccepted = "command.accepted";
inline constexpr std::string_view kTypeCommandResult = "command.result";
inline constexpr std::string_view kTypeInstanceObservation = "instance.observation";
inline constexpr std::string_view kTypeTunnelResponse = "tunnel.response";
inline constexpr std::string_view kTypeTunnelWebSocketOpened = "tunnel.websocket.opened";
inline constexpr std::string_view kTypeShellOpened = "shell.opened";

}  // namespace korvo::protocol
