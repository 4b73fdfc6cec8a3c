#include "protocol/remote_access.h"

#include "protocol/codec.h"

namespace korvo::protocol {

using detail::finished;
using detail::writeInt64IfSet;
using detail::writeTextIfSet;

namespace {

// Header names in ascending byte order, each with its list of values.
void writeHeadersIfSet(JsonWriter& w, std::string_view key, const HeaderSet& headers) {
  if (headers.empty()) return;
  w.key(key).beginObject();
  for (const auto& [name, values] : headers) {
    w.key(name).stringList(values);
  }
  w.endObject();
}

}  // namespace

void encode(JsonWriter& w, const TunnelRequest& v) {
  w.beginObject();
  w.member("id", v.ID);
  w.member("instance_id", v.InstanceID);
  w.member("target", v.Target);
  w.member("method", v.Method);
  w.member("path", v.Path);
  writeTextIfSet(w, "raw_query", v.RawQuery);
  writeHeadersIfSet(w, "headers", v.Headers);
  if (!v.Subprotocols.empty()) w.key("subprotocols").stringList(v.Subprotocols);
  writeTextIfSet(w, "body_base64", v.BodyBase64);
  w.endObject();
}

Result<TunnelRequest> decodeTunnelRequest(const JsonNode& node) {
  TunnelRequest v;
  JsonObjectReader r(node, "TunnelRequest");
  r.text("id", v.ID);
  r.text("instance_id", v.InstanceID);
  r.text("target", v.Target);
  r.text("method", v.Method);
  r.text("path", v.Path);
  r.text("raw_query", v.RawQuery);
  r.headers("headers", v.Headers);
  r.textList("subprotocols", v.Subprotocols);
  r.text("body_base64", v.BodyBase64);
  return finished(r, std::move(v));
}

void encode(JsonWriter& w, const TunnelResponse& v) {
  w.beginObject();
  w.member("id", v.ID);
  w.key("status_code").int64(v.StatusCode);
  writeHeadersIfSet(w, "headers", v.Headers);
  writeTextIfSet(w, "body_base64", v.BodyBase64);
  writeTextIfSet(w, "error", v.Error);
  w.endObject();
}

Result<TunnelResponse> decodeTunnelResponse(const JsonNode& node) {
  TunnelResponse v;
  JsonObjectReader r(node, "TunnelResponse");
  r.text("id", v.ID);
  r.int64("status_code", v.StatusCode);
  r.headers("headers", v.Headers);
  r.text("body_base64", v.BodyBase64);
  r.text("error", v.Error);
  return finished(r, std::move(v));
}

void encode(JsonWriter& w, const TunnelWebSocketOpened& v) {
  w.beginObject();
  w.member("id", v.ID);
  writeTextIfSet(w, "subprotocol", v.Subprotocol);
  writeTextIfSet(w, "error", v.Error);
  w.endObject();
}

Result<TunnelWebSocketOpened> decodeTunnelWebSocketOpened(const JsonNode& node) {
  TunnelWebSocketOpened v;
  JsonObjectReader r(node, "TunnelWebSocketOpened");
  r.text("id", v.ID);
  r.text("subprotocol", v.Subprotocol);
  r.text("error", v.Error);
  return finished(r, std::move(v));
}

void encode(JsonWriter& w, const TunnelWebSocketFrame& v) {
  w.beginObject();
  w.member("id", v.ID);
  w.key("message_type").int64(v.MessageType);
  w.member("data_base64", v.DataBase64);
  w.endObject();
}

Result<TunnelWebSocketFrame> decodeTunnelWebSocketFrame(const JsonNode& node) {
  TunnelWebSocketFrame v;
  JsonObjectReader r(node, "TunnelWebSocketFrame");
  r.text("id", v.ID);
  r.int64("message_type", v.MessageType);
  r.text("data_base64", v.DataBase64);
  return finished(r, std::move(v));
}

void encode(JsonWriter& w, const TunnelWebSocketClose& v) {
  w.beginObject();
  w.member("id", v.ID);
  writeInt64IfSet(w, "status_code", v.StatusCode);
  writeTextIfSet(w, "reason", v.Reason);
  w.endObject();
}

Result<TunnelWebSocketClose> decodeTunnelWebSocketClose(const JsonNode& node) {
  TunnelWebSocketClose v;
  JsonObjectReader r(node, "TunnelWebSocketClose");
  r.text("id", v.ID);
  r.int64("status_code", v.StatusCode);
  r.text("reason", v.Reason);
  return finished(r, std::move(v));
}

void encode(JsonWriter& w, const ShellOpen& v) {
  w.beginObject();
  w.member("id", v.ID);
  w.key("rows").uint64(v.Rows);
  w.key("cols").uint64(v.Cols);
  writeTextIfSet(w, "command", v.Command);
  w.endObject();
}

Result<ShellOpen> decodeShellOpen(const JsonNode& node) {
  ShellOpen v;
  JsonObjectReader r(node, "ShellOpen");
  r.text("id", v.ID);
  r.uint16("rows", v.Rows);
  r.uint16("cols", v.Cols);
  r.text("command", v.Command);
  return finished(r, std::move(v));
}

void encode(JsonWriter& w, const ShellOpened& v) {
  w.beginObject();
  w.member("id", v.ID);
  writeTextIfSet(w, "error", v.Error);
  w.endObject();
}

Result<ShellOpened> decodeShellOpened(const JsonNode& node) {
  ShellOpened v;
  JsonObjectReader r(node, "ShellOpened");
  r.text("id", v.ID);
  r.text("error", v.Error);
  return finished(r, std::move(v));
}

void encode(JsonWriter& w, const ShellFrame& v) {
  w.beginObject();
  w.member("id", v.ID);
  w.member("data_base64", v.DataBase64);
  w.endObject();
}

Result<ShellFrame> decodeShellFrame(const JsonNode& node) {
  ShellFrame v;
  JsonObjectReader r(node, "ShellFrame");
  r.text("id", v.ID);
  r.text("data_base64", v.DataBase64);
  return finished(r, std::move(v));
}

void encode(JsonWriter& w, const ShellResize& v) {
  w.beginObject();
  w.member("id", v.ID);
  w.key("rows").uint64(v.Rows);
  w.key("cols").uint64(v.Cols);
  w.endObject();
}

Result<ShellResize> decodeShellResize(const JsonNode& node) {
  ShellResize v;
  JsonObjectReader r(node, "ShellResize");
  r.text("id", v.ID);
  r.uint16("rows", v.Rows);
  r.uint16("cols", v.Cols);
  return finished(r, std::move(v));
}

void encode(JsonWriter& w, const ShellClose& v) {
  w.beginObject();
  w.member("id", v.ID);
  writeInt64IfSet(w, "exit_code", v.ExitCode);
  writeTextIfSet(w, "reason", v.Reason);
  w.endObject();
}

Result<ShellClose> decodeShellClose(const JsonNode& node) {
  ShellClose v;
  JsonObjectReader r(node, "ShellClose");
  r.text("id", v.ID);
  r.int64("exit_code", v.ExitCode);
  r.text("reason", v.Reason);
  return finished(r, std::move(v));
}

}  // namespace korvo::protocol
