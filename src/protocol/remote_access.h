// The records of remote access over the control channel: HTTP requests and
// WebSockets tunnelled to the local panel, and interactive shells. Byte
// payloads stay in their base64 text here; the tunnel and shell code decode
// them where the bytes are used.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace korvo::protocol {

// HTTP header name -> its values, in the order received.
using HeaderSet = std::map<std::string, std::vector<std::string>>;

// An HTTP request, or the opening of a WebSocket, against the local panel.
struct TunnelRequest {
  std::string ID;
  std::string InstanceID;
  std::string Target;
  std::string Method;
  std::string Path;
  std::string RawQuery;                   // omitted when empty
  HeaderSet Headers;                      // omitted when empty
  std::vector<std::string> Subprotocols;  // omitted when empty
  std::string BodyBase64;                 // omitted when empty

  bool operator==(const TunnelRequest&) const = default;
};

struct TunnelResponse {
  std::string ID;
  std::int64_t StatusCode = 0;
  HeaderSet Headers;       // omitted when empty
  std::string BodyBase64;  // omitted when empty
  std::string Error;       // omitted when empty

  bool operator==(const TunnelResponse&) const = default;
};

struct TunnelWebSocketOpened {
  std::string ID;
  std::string Subprotocol;  // the one the local side chose; omitted when empty
  std::string Error;        // set when the tunnel could not be opened

  bool operator==(const TunnelWebSocketOpened&) const = default;
};

inline constexpr std::int64_t kTextMessage = 1;
inline constexpr std::int64_t kBinaryMessage = 2;

struct TunnelWebSocketFrame {
  std::string ID;
  std::int64_t MessageType = 0;  // kTextMessage or kBinaryMessage
  std::string DataBase64;

  bool operator==(const TunnelWebSocketFrame&) const = default;
};

struct TunnelWebSocketClose {
  std::string ID;
  std::int64_t StatusCode = 0;  // WebSocket close code; omitted when zero
  std::string Reason;           // omitted when empty

  bool operator==(const TunnelWebSocketClose&) const = default;
};

struct ShellOpen {
  std::string ID;
  std::uint16_t Rows = 0;
  std::uint16_t Cols = 0;
  std::string Command;  // run instead of the default shell; omitted when empty

  bool operator==(const ShellOpen&) const = default;
};

struct ShellOpened {
  std::string ID;
  std::string Error;  // set when the session could not be opened

  bool operator==(const ShellOpened&) const = default;
};

struct ShellFrame {
  std::string ID;
  std::string DataBase64;

  bool operator==(const ShellFrame&) const = default;
};

struct ShellResize {
  std::string ID;
  std::uint16_t Rows = 0;
  std::uint16_t Cols = 0;

  bool operator==(const ShellResize&) const = default;
};

struct ShellClose {
  std::string ID;
  std::int64_t ExitCode = 0;  // omitted when zero
  std::string Reason;         // omitted when empty

  bool operator==(const ShellClose&) const = default;
};

void encode(JsonWriter& w, const TunnelRequest& v);
void encode(JsonWriter& w, const TunnelResponse& v);
void encode(JsonWriter& w, const TunnelWebSocketOpened& v);
void encode(JsonWriter& w, const TunnelWebSocketFrame& v);
void encode(JsonWriter& w, const TunnelWebSocketClose& v);
void encode(JsonWriter& w, const ShellOpen& v);
void encode(JsonWriter& w, const ShellOpened& v);
void encode(JsonWriter& w, const ShellFrame& v);
void encode(JsonWriter& w, const ShellResize& v);
void encode(JsonWriter& w, const ShellClose& v);

Result<TunnelRequest> decodeTunnelRequest(const JsonNode& node);
Result<TunnelResponse> decodeTunnelResponse(const JsonNode& node);
Result<TunnelWebSocketOpened> decodeTunnelWebSocketOpened(const JsonNode& node);
Result<TunnelWebSocketFrame> decodeTunnelWebSocketFrame(const JsonNode& node);
Result<TunnelWebSocketClose> decodeTunnelWebSocketClose(const JsonNode& node);
Result<ShellOpen> decodeShellOpen(const JsonNode& node);
Result<ShellOpened> decodeShellOpened(const JsonNode& node);
Result<ShellFrame> decodeShellFrame(const JsonNode& node);
Result<ShellResize> decodeShellResize(const JsonNode& node);
Result<ShellClose> decodeShellClose(const JsonNode& node);

}  // namespace korvo::protocol
