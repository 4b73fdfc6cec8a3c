#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "protocol/messages.h"

namespace korvo::protocol {
namespace {

using ::testing::HasSubstr;

std::string recodeMessage(const std::string& text) {
  auto m = decodeManagerMessage(text);
  if (!m) return "error: " + m.error().message();
  return encodeJson(*m);
}

TEST(ManagerMessage, EveryMemberRoundTrips) {
  const std::string instance =
      R"({"id":"i1","node_id":"","cluster_id":"","cluster_name":"","name":"","desired_run_state":"stopped","process_state":"","health_state":"","desired_korvo_version":"","observed_korvo_version":"","desired_config_generation":0,"applied_config_generation":0,"config_state":"","desired_extension_generation":0,"applied_extension_generation":0,"extension_state":"","api_address":"","updated_at":"0001-01-01T00:00:00Z"})";
  const std::string text =
      R"({"type":"t","event_id":"evt_12345678","sequence":18446744073709551615,"instances":[)" +
      instance + "," + instance + R"(],"instance":)" + instance +
      R"(,"command":{"id":"c1","node_id":"n1","action":"system.status","status":"queued","issued_by":"u","created_at":"2024-01-31T23:59:59Z"})"
      R"(,"request":{"id":"t1","instance_id":"i1","target":"panel","method":"GET","path":"/"})"
      R"(,"frame":{"id":"w1","message_type":1,"data_base64":"aGk="})"
      R"(,"close":{"id":"w1","status_code":1001})"
      R"(,"config":{"instance_id":"i1","target":"korvo","generation":2,"changes":[]})"
      R"(,"extensions":{"instance_id":"i1","target":"korvo","generation":3,"items":[]})"
      R"(,"shell_open":{"id":"s1","rows":24,"cols":80})"
      R"(,"shell_frame":{"id":"s1","data_base64":"bHMK"})"
      R"(,"shell_resize":{"id":"s1","rows":50,"cols":132})"
      R"(,"shell_close":{"id":"s1","exit_code":2}})";
  EXPECT_EQ(recodeMessage(text), text);
}

TEST(ManagerMessage, NormalisesUnknownAndNullMembers) {
  const struct {
    std::string input;
    std::string want;
  } cases[] = {
      {R"({"type":"shell.resize","x":[1,{"y":null}],"shell_resize":{"id":"s","rows":24,"cols":80,"extra":true}})",
       R"({"type":"shell.resize","shell_resize":{"id":"s","rows":24,"cols":80}})"},
      {R"({"type":null,"event_id":null,"sequence":null,"instances":null,"command":null,"shell_close":{"id":null,"exit_code":null}})",
       R"({"type":"","shell_close":{"id":""}})"},
      {R"( { "type" : "event.ack" , "event_id" : "evt_12345678" } )",
       R"({"type":"event.ack","event_id":"evt_12345678"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(recodeMessage(c.input), c.want) << c.input;
}

TEST(ManagerMessage, CommandPayloadKeepsTheBytesReceived) {
  // The payload enters the command fingerprint, so not even white space
  // or an escape may change between receipt and use.
  const std::string payloads[] = {
      R"({"command": "uname -a"})",
      R"({ "path" : "/etc/\u00e9" })",
      R"([1,2.50,3e2])",
      R"("text")",
      "null",
  };
  for (const std::string& payload : payloads) {
    const std::string text = R"({"type":"command","command":{"id":"c1", "payload" : )" + payload +
                             R"( ,"action":"terminal.run"}})";
    auto m = decodeManagerMessage(text);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_TRUE(m->Command);
    EXPECT_EQ(m->Command->Payload, payload);
  }
}

// Exact bytes kept deeper down, in records of a list, while the records
// beside them keep none; and a message far larger than the decoder's
// buffer on the stack.
TEST(ManagerMessage, NestedRawMembersAndLargeMessages) {
  const std::string value = R"({ "a" : [1, 2.50, "\u00e9"] })";
  const std::string spec = R"( [ true ,null] )";
  const std::string config =
      R"({"type":"desired.config","frame":{"id":"w1","message_type":2,"data_base64":"aGk="},)"
      R"("config":{"instance_id":"i1","changes":[{"kind":"k","value":1},)"
      R"({"kind":"k","value" : )" + value + R"(,"spec":)" + spec + "}]}}";
  auto m = decodeManagerMessage(config);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(m->Config);
  ASSERT_EQ(m->Config->Changes.size(), 2u);
  EXPECT_EQ(m->Config->Changes[0].Value, "1");
  EXPECT_EQ(m->Config->Changes[1].Value, value);
  EXPECT_EQ(m->Config->Changes[1].Spec, spec.substr(1, spec.size() - 2));
  ASSERT_TRUE(m->Frame);
  EXPECT_EQ(m->Frame->DataBase64, "aGk=");

  for (const std::size_t size : {4u << 10, 64u << 10, 1u << 20}) {
    const std::string data(size, 'A');
    const std::string frame = R"({"type":"tunnel.websocket.frame","frame":{"id":"w1",)"
                              R"("message_type":2,"data_base64":")" + data + R"("}})";
    auto big = decodeManagerMessage(frame);
    ASSERT_TRUE(big) << big.error().message();
    ASSERT_TRUE(big->Frame);
    EXPECT_EQ(big->Frame->DataBase64, data);
    EXPECT_EQ(encodeJson(*big), frame);
  }
}

TEST(ManagerMessage, RejectsTheWholeMessageOnAnyBadMember) {
  const std::string cases[] = {
      R"({"type":"shell.resize","shell_resize":{"id":"s1","rows":70000,"cols":80}})",
      R"({"type":"shell.resize","shell_resize":{"id":"s1","rows":24.0,"cols":80}})",
      R"({"type":"shell.open","shell_open":{"id":"s1","rows":24,"cols":-1}})",
      // A bad member not selected by the type still spoils the message.
      R"({"type":"event.ack","event_id":"evt_12345678","shell_resize":{"rows":70000}})",
      R"({"type":"event.ack","sequence":-1})",
      R"({"type":"event.ack","sequence":18446744073709551616})",
      R"({"type":"desired.config","config":{"generation":1.5}})",
      R"({"type":"desired.config","config":{"generation":9223372036854775808}})",
      R"({"type":"desired.config","config":{"changes":[{"kind":"a"},{"kind":7}]}})",
      R"({"type":"desired.extensions","extensions":{"items":[{"enabled":"yes"}]}})",
      R"({"type":"desired.snapshot","instances":{"id":"i1"}})",
      R"({"type":"desired.snapshot","instances":[{"desired_config_generation":"1"}]})",
      R"({"type":"command","command":"c1"})",
      R"({"type":"command","command":{"id":1}})",
      R"({"type":"command","command":{"id":"c1","created_at":"yesterday"}})",
      R"({"type":"command","command":{"id":"c1","started_at":12}})",
      R"({"type":"tunnel.request","request":{"headers":{"Accept":"text/html"}}})",
      R"({"type":"tunnel.websocket.frame","frame":{"id":"w1","message_type":"text"}})",
      R"({"type":7})",
      "null",
      "[]",
      R"("command")",
      "",
      R"({"type":"command")",
      R"({"type":"command"} x)",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(decodeManagerMessage(text)) << text;
  }
}

TEST(ManagerMessage, RejectionNamesTheMember) {
  auto m = decodeManagerMessage(
      R"({"type":"shell.resize","shell_resize":{"id":"s1","rows":70000,"cols":80}})");
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(), HasSubstr("ShellResize.rows"));
}

TEST(ManagerMessage, ActionableOnlyWithTheMemberItsTypeNeeds) {
  const struct {
    std::string text;
    bool want;
  } cases[] = {
      {R"({"type":"command","command":{"id":"c1"}})", true},
      {R"({"type":"command"})", false},
      {R"({"type":"command","instance":{"id":"i1"}})", false},
      {R"({"type":"event.ack","event_id":"evt_12345678"})", true},
      {R"({"type":"event.ack"})", false},
      {R"({"type":"desired.snapshot","instances":[{}]})", true},
      {R"({"type":"desired.snapshot","instances":[]})", false},
      {R"({"type":"desired.instance","instance":{}})", true},
      {R"({"type":"desired.instance"})", false},
      {R"({"type":"desired.instance","instance":null})", false},
      {R"({"type":"desired.config","config":{}})", true},
      {R"({"type":"desired.config"})", false},
      {R"({"type":"desired.extensions","extensions":{}})", true},
      {R"({"type":"desired.extensions","config":{}})", false},
      {R"({"type":"tunnel.request","request":{}})", true},
      {R"({"type":"tunnel.websocket.open","request":{}})", true},
      {R"({"type":"tunnel.websocket.open"})", false},
      {R"({"type":"tunnel.websocket.frame","frame":{}})", true},
      {R"({"type":"tunnel.websocket.frame","shell_frame":{}})", false},
      {R"({"type":"tunnel.websocket.close","close":{}})", true},
      {R"({"type":"shell.open","shell_open":{}})", true},
      {R"({"type":"shell.frame","shell_frame":{}})", true},
      {R"({"type":"shell.resize","shell_resize":{}})", true},
      {R"({"type":"shell.close","shell_close":{}})", true},
      {R"({"type":"shell.close"})", false},
      // Type names match byte for byte only.
      {R"({"type":"Desired.Instance","instance":{}})", false},
      {R"({"type":"desired.instance ","instance":{}})", false},
      {R"({"type":"bogus","command":{}})", false},
      {R"({"command":{}})", false},
      // Agent-to-parent types are not instructions.
      {R"({"type":"command.result","command":{}})", false},
  };
  for (const auto& c : cases) {
    auto m = decodeManagerMessage(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().message();
    EXPECT_EQ(isActionable(*m), c.want) << c.text;
  }
}

TEST(OutboundMessages, EncodeFlatWithSortedKeys) {
  const Time t = Time::fromUnix(1706745599, 500'000'000);
  NodeTelemetry telemetry;
  telemetry.CPUPercent = 12.5;
  telemetry.MemoryUsedBytes = 1;
  telemetry.MemoryTotalBytes = 2;
  telemetry.DiskUsedBytes = 3;
  telemetry.DiskTotalBytes = 4;
  telemetry.Load1 = 0.25;
  telemetry.UptimeSeconds = 5;
  telemetry.CollectedAt = t;

  InstanceObservation appliedZero;
  appliedZero.InstanceID = "i1";
  appliedZero.AppliedConfigGeneration = 0;
  appliedZero.ConfigState = "in_sync";

  const struct {
    JsonFields fields;
    std::string want;
  } cases[] = {
      {heartbeatMessage(t, telemetry, capabilityMap("agent", false)),
       R"({"agent_version":"0.7.2","capabilities":{"korvo.cluster/capability.root-shell":"v1","korvo.cluster/capability.snapshot-artifact-restore":"v1"},"telemetry":{"cpu_percent":12.5,"memory_used_bytes":1,"memory_total_bytes":2,"disk_used_bytes":3,"disk_total_bytes":4,"load_1":0.25,"uptime_seconds":5,"collected_at":"2024-01-31T23:59:59.5Z"},"timestamp":"2024-01-31T23:59:59.5Z","type":"heartbeat"})"},
      {commandAcceptedMessage("c1"), R"({"command_id":"c1","type":"command.accepted"})"},
      {commandResultMessage("c1", "failed", "a<b & c>d\n"),
       R"({"command_id":"c1","result":"a\u003cb \u0026 c\u003ed\n","status":"failed","type":"command.result"})"},
      {commandResultMessage("c2", "succeeded", ""),
       R"({"command_id":"c2","result":"","status":"succeeded","type":"command.result"})"},
      {instanceObservationMessage(appliedZero),
       R"({"observation":{"instance_id":"i1","process_state":"","health_state":"","applied_config_generation":0,"config_state":"in_sync"},"type":"instance.observation"})"},
      {tunnelResponseMessage(TunnelResponse{.ID = "t1", .StatusCode = 204}),
       R"({"response":{"id":"t1","status_code":204},"type":"tunnel.response"})"},
      {tunnelWebSocketOpenedMessage(TunnelWebSocketOpened{.ID = "w1", .Subprotocol = "chat"}),
       R"({"opened":{"id":"w1","subprotocol":"chat"},"type":"tunnel.websocket.opened"})"},
      {tunnelWebSocketFrameMessage(
           TunnelWebSocketFrame{.ID = "w1", .MessageType = kBinaryMessage, .DataBase64 = "AP8="}),
       R"({"frame":{"id":"w1","message_type":2,"data_base64":"AP8="},"type":"tunnel.websocket.frame"})"},
      {tunnelWebSocketCloseMessage(TunnelWebSocketClose{.ID = "w1"}),
       R"({"close":{"id":"w1"},"type":"tunnel.websocket.close"})"},
      {shellOpenedMessage(ShellOpened{.ID = "s1", .Error = "no pty"}),
       R"({"shell_opened":{"id":"s1","error":"no pty"},"type":"shell.opened"})"},
      {shellFrameMessage(ShellFrame{.ID = "s1", .DataBase64 = "bHMK"}),
       R"({"shell_frame":{"id":"s1","data_base64":"bHMK"},"type":"shell.frame"})"},
      {shellCloseMessage(ShellClose{.ID = "s1"}),
       R"({"shell_close":{"id":"s1"},"type":"shell.close"})"},
      {shellCloseMessage(ShellClose{.ID = "s1", .ExitCode = 137, .Reason = "killed"}),
       R"({"shell_close":{"id":"s1","exit_code":137,"reason":"killed"},"type":"shell.close"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeFields(c.fields), c.want);
}

// A panel's message encoded on the way is the message its record gives,
// byte for byte, at every length of a Base64 group and at large sizes.
TEST(OutboundMessages, FrameFromBytesIsTheRecordsMessage) {
  std::vector<std::string> payloads;
  std::string data;
  for (std::size_t len = 0; len <= 70; ++len) {
    payloads.push_back(data);
    data += static_cast<char>(len * 37 + 11);
  }
  payloads.emplace_back(1024, '\xff');
  payloads.emplace_back(64u << 10, 'k');
  for (const std::string& id : {std::string("w1"), std::string("w<\"1\">&")}) {
    for (const std::string& p : payloads) {
      for (const std::int64_t type : {kTextMessage, kBinaryMessage}) {
        const TunnelWebSocketFrame record{.ID = id, .MessageType = type, .DataBase64 = base64Encode(p)};
        EXPECT_EQ(encodeFields(tunnelWebSocketFrameMessage(id, type, p)),
                  encodeFields(tunnelWebSocketFrameMessage(record)))
            << p.size();
      }
    }
  }
}

TEST(Capabilities, ProvisionerOnlyForADockerController) {
  const CapabilityMap base{
      {"korvo.cluster/capability.root-shell", "v1"},
      {"korvo.cluster/capability.snapshot-artifact-restore", "v1"},
  };
  CapabilityMap withDocker = base;
  withDocker["korvo.cluster/provisioner"] = "docker";

  const struct {
    std::string role;
    bool docker;
    CapabilityMap want;
  } cases[] = {
      {"agent", false, base},
      {"agent", true, base},
      {"controller", false, base},
      {"controller", true, withDocker},
      {"Controller", true, base},
      {"", true, base},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capabilityMap(c.role, c.docker), c.want) << c.role << " " << c.docker;
  }
}

}  // namespace
}  // namespace korvo::protocol
