// Records are checked as text in, text out: decode the input, encode the
// result, compare bytes. A full canonical input must come back unchanged
// (every member is both read and written, in order); "{}" shows what a
// zero record puts on the wire (the omission rules); the remaining rows
// show what decoding normalises away.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "protocol/records.h"
#include "protocol/remote_access.h"

namespace korvo::protocol {
namespace {

template <typename T>
std::string recode(std::string_view text, Result<T> (*decode)(const JsonNode&)) {
  auto v = parseJson(text);
  if (!v) return "parse error: " + v.error().message();
  auto r = decode(JsonNode{&*v, text});
  if (!r) return "decode error: " + r.error().message();
  return encodeJson(*r);
}

using Recoder = std::string (*)(std::string_view);
#define RECODER(T) #T, [](std::string_view t) { return recode(t, &decodeRecord<T>); }

struct RecodeCase {
  const char* record;
  Recoder recode;
  std::string input;
  std::string want;  // empty: the input itself
};

const RecodeCase kRecodeCases[] = {
    // KorvoInstance: everything but last_error is written even when empty.
    {RECODER(KorvoInstance),
     R"({"id":"i1","node_id":"n1","cluster_id":"c1","cluster_name":"edge","name":"korvo-1","desired_run_state":"running","process_state":"running","health_state":"ready","desired_korvo_version":"1.4.0","observed_korvo_version":"1.3.9","desired_config_generation":7,"applied_config_generation":6,"config_state":"failed","desired_extension_generation":3,"applied_extension_generation":3,"extension_state":"in_sync","api_address":"127.0.0.1:8080","last_error":"apply: \u003cboom\u003e","updated_at":"2024-01-31T23:59:59.5Z"})",
     ""},
    {RECODER(KorvoInstance), "{}",
     R"({"id":"","node_id":"","cluster_id":"","cluster_name":"","name":"","desired_run_state":"","process_state":"","health_state":"","desired_korvo_version":"","observed_korvo_version":"","desired_config_generation":0,"applied_config_generation":0,"config_state":"","desired_extension_generation":0,"applied_extension_generation":0,"extension_state":"","api_address":"","updated_at":"0001-01-01T00:00:00Z"})"},

    // Command: the payload keeps its blanks; a present zero completed_at
    // stays, an absent or null started_at stays out.
    {RECODER(Command),
     R"({"id":"cmd-1","node_id":"n1","instance_id":"i1","action":"terminal.run","payload":{"command": "uname -a"},"status":"running","result":"Linux","issued_by":"ops@example.com","created_at":"2024-01-31T23:59:59Z","started_at":"2024-02-01T00:00:00.000000001Z","completed_at":"0001-01-01T00:00:00Z"})",
     ""},
    {RECODER(Command), "{}",
     R"({"id":"","node_id":"","action":"","status":"","issued_by":"","created_at":"0001-01-01T00:00:00Z"})"},
    {RECODER(Command), R"({"id":null,"created_at":null,"started_at":null,"payload":null})",
     R"({"id":"","node_id":"","action":"","payload":null,"status":"","issued_by":"","created_at":"0001-01-01T00:00:00Z"})"},

    // ConfigChange: null value/spec are "none"; 0 is a value.
    {RECODER(ConfigChange),
     R"({"kind":"config","operation":"set","key":"log.level","resource_uid":"r-1","value":[1, "two" ,{"3":null}],"spec":{"enabled":true}})",
     ""},
    {RECODER(ConfigChange), R"({"kind":"config","operation":"set","value":0,"spec":null})",
     R"({"kind":"config","operation":"set","value":0})"},
    {RECODER(ConfigChange), R"({"kind":"config","operation":"delete","value":null,"spec":false})",
     R"({"kind":"config","operation":"delete","spec":false})"},
    {RECODER(ConfigChange), "{}", R"({"kind":"","operation":""})"},

    {RECODER(DesiredConfig),
     R"({"instance_id":"i1","target":"korvo","generation":9223372036854775807,"changes":[{"kind":"config","operation":"delete","key":"a"},{"kind":"channel","operation":"upsert","resource_uid":"u1","spec":{"name":"x"}}]})",
     ""},
    {RECODER(DesiredConfig), R"({"changes":null})",
     R"({"instance_id":"","target":"","generation":0,"changes":[]})"},

    {RECODER(DesiredExtensions),
     R"({"instance_id":"i1","target":"korvo","generation":4,"items":[{"kind":"plugin","id":"p1","version":"1.0.0","artifact_id":"a1","desired":"installed","enabled":true,"state":"installed","config":{ "k" : 1 },"updated_at":"2024-01-31T23:59:59.5Z"}]})",
     ""},
    {RECODER(DesiredExtensions), "{}",
     R"({"instance_id":"","target":"","generation":0,"items":[]})"},
    {RECODER(ExtensionAssignment), "{}",
     R"({"kind":"","id":"","version":"","desired":"","enabled":false,"state":"","updated_at":"0001-01-01T00:00:00Z"})"},

    {RECODER(ControllerEndpoint),
     R"({"node_id":"ctl-1","url":"https://ctl-1.example:8443","tls_server_name":"ctl.internal","capacity":100,"active_leases":-1})",
     ""},
    {RECODER(ControllerEndpoint), "{}",
     R"({"node_id":"","url":"","capacity":0,"active_leases":0})"},

    // NodeTelemetry: a present temperature of 0 is written, an absent one
    // is not; floats in their shortest form.
    {RECODER(NodeTelemetry),
     R"({"cpu_percent":33.333333333333336,"memory_used_bytes":1073741824,"memory_total_bytes":8589934592,"disk_used_bytes":1,"disk_total_bytes":2,"load_1":0.5,"uptime_seconds":3600,"temperature_c":45,"collected_at":"2024-01-31T23:59:59.5Z"})",
     ""},
    {RECODER(NodeTelemetry), R"({"cpu_percent":12,"load_1":2.50,"temperature_c":0})",
     R"({"cpu_percent":12,"memory_used_bytes":0,"memory_total_bytes":0,"disk_used_bytes":0,"disk_total_bytes":0,"load_1":2.5,"uptime_seconds":0,"temperature_c":0,"collected_at":"0001-01-01T00:00:00Z"})"},
    {RECODER(NodeTelemetry), R"({"temperature_c":null})",
     R"({"cpu_percent":0,"memory_used_bytes":0,"memory_total_bytes":0,"disk_used_bytes":0,"disk_total_bytes":0,"load_1":0,"uptime_seconds":0,"collected_at":"0001-01-01T00:00:00Z"})"},

    // InstanceObservation: applied generations are written when present,
    // also as 0; the two states always.
    {RECODER(InstanceObservation),
     R"({"instance_id":"i1","process_state":"running","health_state":"ready","observed_korvo_version":"1.3.9","applied_config_generation":5,"config_state":"in_sync","applied_extension_generation":0,"extension_state":"failed","last_error":"x"})",
     ""},
    {RECODER(InstanceObservation), "{}",
     R"({"instance_id":"","process_state":"","health_state":""})"},

    // Cluster: times read with any offset are written in UTC; unknown
    // members vanish.
    {RECODER(Cluster),
     R"({"id":"c2","name":"Edge","parent_id":"c1","path":"/c1/c2","depth":1,"status":"active","nodes":3,"instances":2,"online":1,"created_at":"2024-01-31T23:59:59.5Z"})",
     ""},
    {RECODER(Cluster),
     R"({"id":"c1","extra":{"a":[1,2]},"created_at":"2024-02-01T00:59:59.500+01:00"})",
     R"({"id":"c1","name":"","path":"","depth":0,"status":"","nodes":0,"instances":0,"online":0,"created_at":"2024-01-31T23:59:59.5Z"})"},

    {RECODER(TunnelRequest),
     R"({"id":"t1","instance_id":"i1","target":"panel","method":"GET","path":"/api/ws","raw_query":"a=1\u0026b=2","headers":{"Accept":["text/html","*/*"],"X-Empty":[]},"subprotocols":["chat","v2"],"body_base64":"aGk="})",
     ""},
    {RECODER(TunnelRequest), R"({"headers":{},"subprotocols":[]})",
     R"({"id":"","instance_id":"","target":"","method":"","path":""})"},

    // Header names come out in ascending byte order.
    {RECODER(TunnelResponse),
     R"({"id":"t1","status_code":502,"headers":{"b":["1"],"A":["2","3"]},"body_base64":"AAEC","error":"dial tcp: refused"})",
     R"({"id":"t1","status_code":502,"headers":{"A":["2","3"],"b":["1"]},"body_base64":"AAEC","error":"dial tcp: refused"})"},
    {RECODER(TunnelResponse), "{}", R"({"id":"","status_code":0})"},

    {RECODER(TunnelWebSocketOpened), R"({"id":"w1","subprotocol":"chat","error":"x"})", ""},
    {RECODER(TunnelWebSocketOpened), "{}", R"({"id":""})"},
    {RECODER(TunnelWebSocketFrame), R"({"id":"w1","message_type":2,"data_base64":"AP8="})", ""},
    {RECODER(TunnelWebSocketFrame), "{}", R"({"id":"","message_type":0,"data_base64":""})"},
    {RECODER(TunnelWebSocketClose), R"({"id":"w1","status_code":1000,"reason":"bye"})", ""},
    {RECODER(TunnelWebSocketClose), "{}", R"({"id":""})"},

    {RECODER(ShellOpen), R"({"id":"s1","rows":65535,"cols":80,"command":"top"})", ""},
    {RECODER(ShellOpen), "{}", R"({"id":"","rows":0,"cols":0})"},
    {RECODER(ShellOpened), R"({"id":"s1","error":"no pty"})", ""},
    {RECODER(ShellOpened), "{}", R"({"id":""})"},
    {RECODER(ShellFrame), R"({"id":"s1","data_base64":"bHMK"})", ""},
    {RECODER(ShellFrame), "{}", R"({"id":"","data_base64":""})"},
    {RECODER(ShellResize), R"({"id":"s1","rows":24,"cols":80})", ""},
    {RECODER(ShellResize), R"({"id":null,"rows":null,"cols":null})",
     R"({"id":"","rows":0,"cols":0})"},
    {RECODER(ShellClose), R"({"id":"s1","exit_code":-1,"reason":"signal: killed"})", ""},
    {RECODER(ShellClose), R"({"id":"s1","exit_code":0,"reason":""})", R"({"id":"s1"})"},
};

TEST(Records, DecodeThenEncode) {
  for (const RecodeCase& c : kRecodeCases) {
    const std::string& want = c.want.empty() ? c.input : c.want;
    EXPECT_EQ(c.recode(c.input), want) << c.record << " from " << c.input;
  }
}

}  // namespace
}  // namespace korvo::protocol
