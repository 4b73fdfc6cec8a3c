// The agent API's wire forms: the enrollment answer in the bytes the
// Manager's answers have always had, what the agent and a Cluster Host each
// accept of one, and the control connection's URL.
#include <gtest/gtest.h>

#include <string>

#include "protocol/agent_api.h"

namespace korvo::protocol {
namespace {

EnrollResponse enrolledNode() {
  EnrollResponse r;
  r.Node.ID = "node-1a";
  r.Instance.ID = "inst-2b";
  r.AssignmentEpoch = 3;
  r.WebSocketPath = "/api/v1/agent/connect";
  r.ConnectionToken = "tok_-A";
  r.ControllerGroupID = "cg-c1";
  r.ControllerNodeID = "ctl-1";
  r.ControllerEndpoints = {{"ctl-1", "https://ctl-1.example:8443", "ctl.internal", 100, 1},
                           {"ctl-2", "https://ctl-2.example", "", 50, 0}};
  r.DeviceCertificate = "-----BEGIN CERTIFICATE-----\nMII<&>\n-----END CERTIFICATE-----\n";
  r.DeviceCertificateExpiresAt = *parseRFC3339("2030-01-31T23:59:59.5Z");
  return r;
}

EnrollResponse enrolledController() {
  EnrollResponse r;
  r.Node.ID = "ctl-9";
  r.Instance.ID = "inst-9";
  r.AssignmentEpoch = 1;
  r.WebSocketPath = "/api/v1/agent/connect";
  r.ConnectionToken = "t";
  return r;
}

EnrollResponse namedByRelay() {
  EnrollResponse r = enrolledController();
  r.ControllerNodeID = "ctl-3";
  return r;
}

TEST(EnrollResponseTest, EncodesAndDecodesTheManagersBytes) {
  const struct {
    const char* name;
    EnrollResponse record;
    std::string bytes;
  } cases[] = {
      {"node with controllers and a certificate", enrolledNode(),
       R"({"node":{"id":"node-1a"},"instance":{"id":"inst-2b"},"assignment_epoch":3,"websocket_path":"/api/v1/agent/connect","connection_token":"tok_-A","controller_group_id":"cg-c1","controller_node_id":"ctl-1","controller_endpoints":[{"node_id":"ctl-1","url":"https://ctl-1.example:8443","tls_server_name":"ctl.internal","capacity":100,"active_leases":1},{"node_id":"ctl-2","url":"https://ctl-2.example","capacity":50,"active_leases":0}],"device_certificate":"-----BEGIN CERTIFICATE-----\nMII\u003c\u0026\u003e\n-----END CERTIFICATE-----\n","device_certificate_expires_at":"2030-01-31T23:59:59.5Z"})"},
      {"controller: no endpoints, no certificate", enrolledController(),
       R"({"node":{"id":"ctl-9"},"instance":{"id":"inst-9"},"assignment_epoch":1,"websocket_path":"/api/v1/agent/connect","connection_token":"t","controller_endpoints":[]})"},
      {"controller named by a relay, no group", namedByRelay(),
       R"({"node":{"id":"ctl-9"},"instance":{"id":"inst-9"},"assignment_epoch":1,"websocket_path":"/api/v1/agent/connect","connection_token":"t","controller_node_id":"ctl-3","controller_endpoints":[]})"},
      {"zero record", EnrollResponse{},
       R"({"node":{"id":""},"instance":{"id":""},"assignment_epoch":0,"websocket_path":"","connection_token":"","controller_endpoints":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeJson(c.record), c.bytes);
    auto decoded = decodeEnrollResponse(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, c.record);
  }
}

// The agent judges the whole answer; a Cluster Host only the members it
// keeps, passing the rest on for the agent to judge.
TEST(EnrollResponseTest, AgentAndClusterHostEachReadTheirMembers) {
  const struct {
    std::string input;
    bool agentAccepts;
    bool hostAccepts;
  } cases[] = {
      {"{}", true, true},
      {R"({"node":null,"instance":null,"controller_endpoints":null})", true, true},
      {R"({"unknown":[1,{"a":2}],"node":{"id":"n","extra":true}})", true, true},
      // The agent reads a bare null as an empty answer; a host refuses it.
      {"null", true, false},
      {"[]", false, false},
      {"\"text\"", false, false},
      {"{", false, false},
      {R"({"node":"n-1"})", false, false},
      {R"({"node":{"id":7}})", false, false},
      {R"({"node":{"id":"n","controller_node_id":7}})", true, false},
      {R"({"assignment_epoch":1.5})", false, false},
      {R"({"assignment_epoch":"1"})", false, false},
      {R"({"assignment_epoch":9223372036854775808})", false, false},
      {R"({"connection_token":1})", false, false},
      {R"({"controller_node_id":false})", false, false},
      // Members only the agent reads.
      {R"({"instance":{"id":1}})", false, true},
      {R"({"instance":"i"})", false, true},
      {R"({"websocket_path":1})", false, true},
      {R"({"controller_group_id":[]})", false, true},
      {R"({"controller_endpoints":{}})", false, true},
      {R"({"controller_endpoints":[{"capacity":"100"}]})", false, true},
      {R"({"device_certificate":{}})", false, true},
      {R"({"device_certificate_expires_at":"tomorrow"})", false, true},
      {R"({"device_certificate_expires_at":0})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(decodeEnrollResponse(c.input).has_value(), c.agentAccepts);
    EXPECT_EQ(decodeEnrollAssignment(c.input).has_value(), c.hostAccepts);
  }
}

TEST(EnrollResponseTest, ClusterHostKeepsTheAssignmentOnly) {
  auto a = decodeEnrollAssignment(encodeJson(enrolledNode()));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EnrollResponse want;
  want.Node.ID = "node-1a";
  want.AssignmentEpoch = 3;
  want.ConnectionToken = "tok_-A";
  want.ControllerNodeID = "ctl-1";
  EXPECT_EQ(*a, want);

  auto nested = decodeEnrollAssignment(R"({"node":{"id":"n","controller_node_id":"ctl-n"}})");
  ASSERT_TRUE(nested.has_value()) << nested.error().message();
  EXPECT_EQ(nested->Node, (EnrolledNode{"n", "ctl-n"}));
  EXPECT_EQ(nested->ControllerNodeID, "");
}

TEST(ConnectURLTest, SchemeAuthorityAndEscapedQuery) {
  const struct {
    const char* scheme;
    const char* authority;
    const char* nodeID;
    std::int64_t epoch;
    const char* want;
  } cases[] = {
      {"https", "ctrl.example:8443", "node-1", 7,
       "wss://ctrl.example:8443/api/v1/agent/connect?node_id=node-1&assignment_epoch=7"},
      {"http", "127.0.0.1:8080", "node a&b=c/d?e+f~_.-", 0,
       "ws://127.0.0.1:8080/api/v1/agent/connect?node_id=node+a%26b%3Dc%2Fd%3Fe%2Bf~_.-&assignment_epoch=0"},
      {"wss", "m.example", "n", -1, "ws://m.example/api/v1/agent/connect?node_id=n&assignment_epoch=-1"},
      {"http", "[::1]:9", "", 9223372036854775807,
       "ws://[::1]:9/api/v1/agent/connect?node_id=&assignment_epoch=9223372036854775807"},
      {"https", "h", "\xc3\xa9", 1, "wss://h/api/v1/agent/connect?node_id=%C3%A9&assignment_epoch=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectURL(c.scheme, c.authority, c.nodeID, c.epoch), c.want);
  }
}

}  // namespace
}  // namespace korvo::protocol
