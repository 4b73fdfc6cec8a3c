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
#include "base/json_record.h"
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

}  // namespace korvo::protocol

namespace korvo {

template <>
struct RecordTraits<protocol::TunnelRequest> {
  using R = protocol::TunnelRequest;
  static constexpr std::string_view kName = "TunnelRequest";
  static constexpr auto kMembers = std::make_tuple(
      member("id", &R::ID),
      member("instance_id", &R::InstanceID),
      member("target", &R::Target),
      member("method", &R::Method),
      member("path", &R::Path),
      member("raw_query", &R::RawQuery, kOmitEmpty),
      member("headers", &R::Headers, kOmitEmpty),
      member("subprotocols", &R::Subprotocols, kOmitEmpty),
      member("body_base64", &R::BodyBase64, kOmitEmpty));
};

template <>
struct RecordTraits<protocol::TunnelResponse> {
  using R = protocol::TunnelResponse;
  static constexpr std::string_view kName = "TunnelResponse";
  static constexpr auto kMembers = std::make_tuple(
      member("id", &R::ID),
      member("status_code", &R::StatusCode),
      member("headers", &R::Headers, kOmitEmpty),
      member("body_base64", &R::BodyBase64, kOmitEmpty),
      member("error", &R::Error, kOmitEmpty));
};

template <>
struct RecordTraits<protocol::TunnelWebSocketOpened> {
  using R = protocol::TunnelWebSocketOpened;
  static constexpr std::string_view kName = "TunnelWebSocketOpened";
  static constexpr auto kMembers = std::make_tuple(
      member("id", &R::ID),
      member("subprotocol", &R::Subprotocol, kOmitEmpty),
      member("error", &R::Error, kOmitEmpty));
};

template <>
struct RecordTraits<protocol::TunnelWebSocketFrame> {
  using R = protocol::TunnelWebSocketFrame;
  static constexpr std::string_view kName = "TunnelWebSocketFrame";
  static constexpr auto kMembers = std::make_tuple(
      member("id", &R::ID),
      member("message_type", &R::MessageType),
      member("data_base64", &R::DataBase64));
};

template <>
struct RecordTraits<protocol::TunnelWebSocketClose> {
  using R = protocol::TunnelWebSocketClose;
  static constexpr std::string_view kName = "TunnelWebSocketClose";
  static constexpr auto kMembers = std::make_tuple(
      member("id", &R::ID),
      member("status_code", &R::StatusCode, kOmitEmpty),
      member("reason", &R::Reason, kOmitEmpty));
};

template <>
struct RecordTraits<protocol::ShellOpen> {
  using R = protocol::ShellOpen;
  static constexpr std::string_view kName = "ShellOpen";
  static constexpr auto kMembers = std::make_tuple(
      member("id", &R::ID),
      member("rows", &R::Rows),
      member("cols", &R::Cols),
      member("command", &R::Command, kOmitEmpty));
};

template <>
struct RecordTraits<protocol::ShellOpened> {
  using R = protocol::ShellOpened;
  static constexpr std::string_view kName = "ShellOpened";
  static constexpr auto kMembers = std::make_tuple(
      member("id", &R::ID),
      member("error", &R::Error, kOmitEmpty));
};

template <>
struct RecordTraits<protocol::ShellFrame> {
  using R = protocol::ShellFrame;
  static constexpr std::string_view kName = "ShellFrame";
  static constexpr auto kMembers = std::make_tuple(
      member("id", &R::ID),
      member("data_base64", &R::DataBase64));
};

template <>
struct RecordTraits<protocol::ShellResize> {
  using R = protocol::ShellResize;
  static constexpr std::string_view kName = "ShellResize";
  static constexpr auto kMembers = std::make_tuple(
      member("id", &R::ID),
      member("rows", &R::Rows),
      member("cols", &R::Cols));
};

template <>
struct RecordTraits<protocol::ShellClose> {
  using R = protocol::ShellClose;
  static constexpr std::string_view kName = "ShellClose";
  static constexpr auto kMembers = std::make_tuple(
      member("id", &R::ID),
      member("exit_code", &R::ExitCode, kOmitEmpty),
      member("reason", &R::Reason, kOmitEmpty));
};

}  // namespace korvo
