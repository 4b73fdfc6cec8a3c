// korvo-dev-manager as agents meet it, over loopback and as a real process:
// signed enrollment, device certificates, the control WebSocket over mutual
// TLS, and the admin API that tests steer it with.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/json/serialize.hpp>
#include <optional>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "identity/certificate.h"
#include "identity/claims.h"
#include "identity/keys.h"
#include "protocol/messages.h"
#include "support/dev_manager.h"
#include "support/io_thread.h"
#include "support/temp_dir.h"
#include "transport/http_client.h"
#include "transport/websocket.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::DevManager;
using test::DevManagerOptions;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Device {
  std::string key = *identity::NewPrivateKey();
  std::string identity() const { return identity::PublicKey(key)->deviceIdentity; }
};

identity::EnrollmentClaims claimsFor(const Device& device, const std::string& cluster,
                                     const std::string& role = "node") {
  identity::EnrollmentClaims c;
  c.Version = std::string(identity::kEnrollmentClaimsVersion);
  c.DeviceIdentity = device.identity();
  c.Nonce = *identity::NewNonce();
  c.IssuedAt = Time::now();
  c.ClusterID = cluster;
  c.Hostname = "host-1";
  c.Role = role;
  c.OS = "linux";
  c.Arch = "amd64";
  c.AgentVersion = std::string(protocol::kAgentVersion);
  c.KorvoAPI = "http://127.0.0.1:18080";
  c.Labels = {{"managed_by", "korvo-agent"}, {"note", "<a&b>"}};
  return c;
}

// The request an agent sends: token, public key and signature beside the
// claims. `tamper` changes the claims after they were signed.
std::string enrollmentBody(const std::string& token, const Device& device,
                           const identity::EnrollmentClaims& claims,
                           const std::function<void(identity::EnrollmentClaims&)>& tamper = {}) {
  auto signature = identity::Sign(device.key, claims);
  EXPECT_TRUE(signature.has_value());
  identity::EnrollmentClaims sent = claims;
  if (tamper) tamper(sent);
  JsonWriter w;
  w.beginObject()
      .member("token", token)
      .member("device_public_key", signature->publicKey)
      .member("enrollment_signature", signature->signature);
  identity::writeClaimsMembers(w, sent);
  w.endObject();
  return w.take();
}

struct Answer {
  int status = 0;
  std::string body;
  boost::json::object json;  // empty unless the body is a JSON object

  // A text member, or a text member of an object member.
  std::string text(std::string_view key, std::string_view inner = {}) const {
    const auto* v = json.if_contains(key);
    if (v != nullptr && !inner.empty()) {
      v = v->is_object() ? v->get_object().if_contains(inner) : nullptr;
    }
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  }
  std::int64_t number(std::string_view key) const {
    const auto* v = json.if_contains(key);
    return v != nullptr && v->is_int64() ? v->get_int64() : -1;
  }
};

Answer request(const DevManager& dm, const std::string& method, const std::string& path,
               const std::string& body, const Headers& headers = {},
               transport::ClientCertificateLoader loader = nullptr) {
  Answer out;
  auto client = transport::NewHTTPClient(dm.ca(), "", std::move(loader), 10s);
  if (!client) {
    ADD_FAILURE() << client.error().message();
    return out;
  }
  transport::HttpRequest req;
  req.method = method;
  req.url = dm.url() + path;
  req.headers = headers;
  req.body = body;
  auto res = (*client)->sendBlocking(Context::background(), req);
  if (!res) {
    ADD_FAILURE() << method << " " << path << ": " << res.error().message();
    return out;
  }
  out.status = res->status;
  out.body = res->body;
  if (auto doc = parseJson(out.body); doc && doc->is_object()) out.json = doc->get_object();
  return out;
}

Answer enroll(const DevManager& dm, const std::string& body, const Headers& headers = {}) {
  return request(dm, "POST", "/api/v1/agent/enroll", body, headers);
}

// Every value of a subject field of the PEM certificate, in order.
std::vector<std::string> subjectField(const std::string& pem, int nid) {
  std::vector<std::string> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return out;
  X509_NAME* name = X509_get_subject_name(cert);
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  X509_free(cert);
  return out;
}

transport::WebSocketDialResult dial(test::IoThread& io, const DevManager& dm,
                                    std::shared_ptr<const transport::ClientTLS> tls,
                                    const std::string& node, std::int64_t epoch,
                                    const std::string& token) {
  transport::WebSocketDialOptions options;
  options.dial.tls = std::move(tls);
  options.headers = {{"Authorization", "Bearer " + token}, {"X-Korvo-Protocol-Version", "1.0"}};
  options.readLimit = protocol::kMaxMessageBytes;
  options.handshakeTimeout = 10s;
  const std::string url = dm.url() + "/api/v1/agent/connect?node_id=" + node +
                          "&assignment_epoch=" + std::to_string(epoch);
  return io.run(transport::dialWebSocket(Context::background(), url, std::move(options)));
}

// The next message's text, or the read error's.
std::string readText(test::IoThread& io, transport::WebSocket& ws) {
  auto m = io.run(ws.read(), 10s);
  return m ? m->data : "read failed: " + m.error().message();
}

void writeText(test::IoThread& io, transport::WebSocket& ws, const std::string& text) {
  auto w = io.run(ws.write(text, false), 10s);
  ASSERT_TRUE(w.has_value()) << w.error().message();
}

constexpr std::string_view kAccepted =
    R"({"command_id":"cmd-1","event_id":"evt_0123456789","sequence":1,"type":"command.accepted"})";
constexpr std::string_view kAck = R"({"event_id":"evt_0123456789","type":"event.ack"})";

TEST(DevManagerTest, EnrollmentKeepsIdentitiesPerDeviceAndClusterAcrossRestarts) {
  test::TempDir tmp;
  const DevManagerOptions options{.tokens = {"t1", "t2"}, .dataDir = tmp.file("manager")};
  std::optional<DevManager> dm(std::in_place, options);
  ASSERT_TRUE(dm->started());
  Device device;

  const Answer first = enroll(*dm, enrollmentBody("t2", device, claimsFor(device, "c1")));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string nodeID = first.text("node", "id");
  const std::string instanceID = first.text("instance", "id");
  EXPECT_TRUE(nodeID.starts_with("node-")) << nodeID;
  EXPECT_TRUE(instanceID.starts_with("inst-")) << instanceID;
  EXPECT_EQ(first.number("assignment_epoch"), 1);
  EXPECT_EQ(first.text("websocket_path"), "/api/v1/agent/connect");
  EXPECT_FALSE(first.text("connection_token").empty());
  EXPECT_FALSE(first.json.contains("device_certificate"));
  EXPECT_FALSE(first.json.contains("controller_node_id"));

  const Answer again = enroll(*dm, enrollmentBody("t1", device, claimsFor(device, "c1")));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.text("node", "id"), nodeID);
  EXPECT_EQ(again.text("instance", "id"), instanceID);
  EXPECT_EQ(again.number("assignment_epoch"), 2);
  EXPECT_NE(again.text("connection_token"), first.text("connection_token"));

  const Answer elsewhere = enroll(*dm, enrollmentBody("t1", device, claimsFor(device, "c2")));
  ASSERT_EQ(elsewhere.status, 200) << elsewhere.body;
  EXPECT_NE(elsewhere.text("node", "id"), nodeID);
  EXPECT_EQ(elsewhere.number("assignment_epoch"), 1);

  EXPECT_EQ(dm->stop().exitCode, 0);
  dm.emplace(options);
  ASSERT_TRUE(dm->started());
  const Answer restarted = enroll(*dm, enrollmentBody("t1", device, claimsFor(device, "c1")));
  ASSERT_EQ(restarted.status, 200) << restarted.body;
  EXPECT_EQ(restarted.text("node", "id"), nodeID);
  EXPECT_EQ(restarted.text("instance", "id"), instanceID);
  EXPECT_EQ(restarted.number("assignment_epoch"), 3);
  auto nodes = dm->nodes();
  ASSERT_TRUE(nodes.has_value()) << nodes.error().message();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].deviceIdentity, device.identity());
  EXPECT_EQ((*nodes)[0].clusterID, "c1");

  // Without a topology file the clusters are those enrolled into.
  const Answer topology = request(*dm, "GET", "/api/v1/clusters", "",
                                  {{"Authorization", "Bearer dev-upstream"}});
  EXPECT_EQ(topology.status, 200);
  EXPECT_NE(topology.body.find(R"("id":"c1","name":"c1","path":"/c1","depth":0,"status":"active")"),
            std::string::npos)
      << topology.body;
  EXPECT_NE(topology.body.find(R"("id":"c2")"), std::string::npos) << topology.body;
  EXPECT_EQ(request(*dm, "GET", "/api/v1/clusters", "", {{"Authorization", "Bearer t1"}}).status,
            401);
}

TEST(DevManagerTest, RefusesEnrollmentsThatDoNotProveTheDevice) {
  DevManager dm;
  ASSERT_TRUE(dm.started());
  Device device, other;
  struct Case {
    const char* name;
    std::string token;
    std::function<void(identity::EnrollmentClaims&)> tamper;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"unknown token", "not-the-token", {}, 401, "invalid enrollment token"},
      {"claims changed after signing", "dev-token",
       [](identity::EnrollmentClaims& c) { c.Labels["note"] = "<a&c>"; }, 403,
       "enrollment signature verification failed"},
      {"identity of another key", "dev-token",
       [&](identity::EnrollmentClaims& c) { c.DeviceIdentity = other.identity(); }, 403,
       "device identity does not match the public key"},
      {"another claims version", "dev-token",
       [](identity::EnrollmentClaims& c) { c.Version = "korvo-cluster-enrollment-v0"; }, 400,
       "unsupported enrollment claims version"},
  };
  for (const Case& c : cases) {
    const Answer a = enroll(dm, enrollmentBody(c.token, device, claimsFor(device, "c1"), c.tamper));
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body + "\n") << c.name;
  }
  auto nodes = dm.nodes();
  ASSERT_TRUE(nodes.has_value());
  EXPECT_TRUE(nodes->empty());
}

TEST(DevManagerTest, ControllersAreOfferedToTheNodesOfTheirCluster) {
  DevManager dm;
  ASSERT_TRUE(dm.started());
  Device controller, node, relayed, stranger;
  auto claims = claimsFor(controller, "c1", "controller");
  claims.ControllerEndpoint = "https://10.0.0.5:9443";
  claims.ControllerServerName = "ctl.korvo.test";
  claims.ControllerCapacity = 50;
  const Answer ctl = enroll(dm, enrollmentBody("dev-token", controller, claims));
  ASSERT_EQ(ctl.status, 200) << ctl.body;
  const std::string ctlID = ctl.text("node", "id");

  const Answer n = enroll(dm, enrollmentBody("dev-token", node, claimsFor(node, "c1")));
  ASSERT_EQ(n.status, 200) << n.body;
  EXPECT_EQ(n.text("controller_node_id"), ctlID);
  EXPECT_EQ(n.text("controller_group_id"), "cg-c1");
  const auto* endpoints = n.json.if_contains("controller_endpoints");
  ASSERT_TRUE(endpoints != nullptr && endpoints->is_array()) << n.body;
  EXPECT_EQ(boost::json::serialize(*endpoints),
            R"([{"node_id":")" + ctlID +
                R"(","url":"https://10.0.0.5:9443","tls_server_name":"ctl.korvo.test","capacity":50,"active_leases":1}])");

  // A relay names the controller it serves the node through.
  const Answer r = enroll(dm, enrollmentBody("dev-token", relayed, claimsFor(relayed, "c1")),
                          {{"X-Korvo-Controller-Node-ID", "node-relay"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.text("controller_node_id"), "node-relay");

  const Answer s = enroll(dm, enrollmentBody("dev-token", stranger, claimsFor(stranger, "c2")));
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_FALSE(s.json.contains("controller_node_id"));
  EXPECT_EQ(boost::json::serialize(s.json.at("controller_endpoints")), "[]");
}

TEST(DevManagerTest, MutualTLSSessionCarriesEventsAcksAndAdminMessages) {
  DevManager dm({.tls = true, .requireMtls = true, .certValidity = "2h"});
  ASSERT_TRUE(dm.started());
  ASSERT_FALSE(dm.ca().empty());
  Device device;

  // Enrollment comes before the device has a certificate.
  const Answer enrolled = enroll(dm, enrollmentBody("dev-token", device, claimsFor(device, "c1")));
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  const std::string nodeID = enrolled.text("node", "id");
  const std::string token = enrolled.text("connection_token");
  const std::int64_t epoch = enrolled.number("assignment_epoch");
  const std::string pem = enrolled.text("device_certificate");
  auto expiresAt = parseRFC3339(enrolled.text("device_certificate_expires_at"));
  ASSERT_TRUE(expiresAt.has_value()) << enrolled.body;
  EXPECT_EQ(identity::DeviceCertificateExpiry(pem), *expiresAt);
  const auto validFor = expiresAt->sub(Time::now());
  EXPECT_GT(validFor, 2h - 1min);
  EXPECT_LE(validFor, 2h);
  EXPECT_EQ(subjectField(pem, NID_commonName), std::vector<std::string>{device.identity()});
  EXPECT_EQ(subjectField(pem, NID_organizationalUnitName), std::vector<std::string>{"node"});
  auto certificate = identity::DeviceTLSCertificate(pem, device.key);
  ASSERT_TRUE(certificate.has_value()) << certificate.error().message();
  const transport::ClientCertificateLoader loader = [cert = *certificate] {
    return Result<std::optional<identity::DeviceCertificate>>(cert);
  };

  const Headers heartbeatHeaders{{"Authorization", "Bearer " + token}, {"X-Node-ID", nodeID}};
  const Answer beat =
      request(dm, "POST", "/api/v1/agent/heartbeat", R"({"node_id":"x"})", heartbeatHeaders, loader);
  EXPECT_EQ(beat.status, 200);
  EXPECT_EQ(beat.body, R"({"status":"ok"})");
  EXPECT_EQ(request(dm, "POST", "/api/v1/agent/heartbeat", "{}", heartbeatHeaders).status, 401);

  test::IoThread io;
  auto withCert = transport::ClientTLS::create(dm.ca(), "", loader);
  auto withoutCert = transport::ClientTLS::create(dm.ca(), "", nullptr);
  ASSERT_TRUE(withCert.has_value() && withoutCert.has_value());
  struct Refused {
    const char* name;
    std::shared_ptr<const transport::ClientTLS> tls;
    std::string node;
    std::int64_t epoch;
    std::string token;
    int status;
  };
  const Refused refusals[] = {
      {"no client certificate", *withoutCert, nodeID, epoch, token, 401},
      {"stale epoch", *withCert, nodeID, epoch + 1, token, 409},
      {"wrong token", *withCert, nodeID, epoch, token + "x", 401},
      {"unknown node", *withCert, "node-missing", epoch, token, 404},
  };
  for (const Refused& c : refusals) {
    auto r = dial(io, dm, c.tls, c.node, c.epoch, c.token);
    EXPECT_FALSE(r.socket) << c.name;
    ASSERT_TRUE(r.refused.has_value()) << c.name << ": " << (r.error ? r.error->message() : "");
    EXPECT_EQ(r.refused->status, c.status) << c.name;
  }

  auto first = dial(io, dm, *withCert, nodeID, epoch, token);
  ASSERT_TRUE(first.socket) << (first.error ? first.error->message() : "");
  transport::WebSocket& ws = *first.socket;
  ASSERT_TRUE(dm.waitForNode(nodeID, [](const test::DevNode& n) { return n.connected; }));

  // Every delivery of a durable event is acknowledged; the repetition is
  // marked as such. A heartbeat is only recorded.
  writeText(io, ws, std::string(kAccepted));
  EXPECT_EQ(readText(io, ws), kAck);
  writeText(io, ws, std::string(kAccepted));
  EXPECT_EQ(readText(io, ws), kAck);
  const std::string heartbeat = R"({"type":"heartbeat","agent_version":"0.7.2"})";
  writeText(io, ws, heartbeat);
  auto messages = dm.waitForMessages(nodeID, 3);
  ASSERT_TRUE(messages.has_value()) << messages.error().message();
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ((*messages)[0].raw, kAccepted);
  EXPECT_EQ((*messages)[0].eventID, "evt_0123456789");
  EXPECT_FALSE((*messages)[0].duplicate);
  EXPECT_TRUE((*messages)[1].duplicate);
  EXPECT_EQ((*messages)[2].raw, heartbeat);
  EXPECT_EQ((*messages)[2].type, "heartbeat");

  // The heartbeat was recorded before this send, so an acknowledgement of
  // it would arrive first.
  const std::string command =
      R"({"type":"command","command":{"id":"cmd-2","node_id":"n","action":"system.status"}})";
  ASSERT_TRUE(dm.send(nodeID, command + "\n").has_value());
  EXPECT_EQ(readText(io, ws), command);

  // A newer connection replaces the older one.
  auto second = dial(io, dm, *withCert, nodeID, epoch, token);
  ASSERT_TRUE(second.socket) << (second.error ? second.error->message() : "");
  EXPECT_FALSE(io.run(ws.read(), 10s).has_value());

  ASSERT_TRUE(dm.setFaults(R"({"drop_connections":true})").has_value());
  EXPECT_FALSE(io.run(second.socket->read(), 10s).has_value());
  ASSERT_TRUE(dm.waitForNode(nodeID, [](const test::DevNode& n) { return !n.connected; }));
  auto notConnected = dm.send(nodeID, command);
  ASSERT_FALSE(notConnected.has_value());
  EXPECT_NE(notConnected.error().message().find("status 409"), std::string::npos);
}

TEST(DevManagerTest, FaultKnobsShapeTheAnswers) {
  DevManager dm;
  ASSERT_TRUE(dm.started());
  Device device;

  ASSERT_TRUE(dm.setFaults(R"({"enroll_status":503,"enroll_body":"maintenance"})").has_value());
  const Answer refused = enroll(dm, enrollmentBody("dev-token", device, claimsFor(device, "c1")));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "maintenance");
  ASSERT_TRUE(dm.setFaults(R"({"enroll_status":0})").has_value());
  const Answer enrolled = enroll(dm, enrollmentBody("dev-token", device, claimsFor(device, "c1")));
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  const std::string nodeID = enrolled.text("node", "id");
  const std::string token = enrolled.text("connection_token");

  test::IoThread io;
  ASSERT_TRUE(dm.setFaults(R"({"connect_status":500,"connect_body":"down"})").has_value());
  auto down = dial(io, dm, nullptr, nodeID, 1, token);
  ASSERT_TRUE(down.refused.has_value());
  EXPECT_EQ(down.refused->status, 500);
  EXPECT_EQ(down.refused->body, "down");

  ASSERT_TRUE(dm.setFaults(R"({"connect_status":0,"ack_events":false})").has_value());
  auto session = dial(io, dm, nullptr, nodeID, 1, token);
  ASSERT_TRUE(session.socket) << (session.error ? session.error->message() : "");
  writeText(io, *session.socket, std::string(kAccepted));
  ASSERT_TRUE(dm.waitForMessages(nodeID, 1).has_value());
  const std::string marker = R"({"type":"desired.snapshot","instances":[]})";
  ASSERT_TRUE(dm.send(nodeID, marker).has_value());
  EXPECT_EQ(readText(io, *session.socket), marker);

  auto typo = dm.setFaults(R"({"ack_event":true})");
  ASSERT_FALSE(typo.has_value());
  EXPECT_NE(typo.error().message().find("status 400: unknown fault ack_event"), std::string::npos)
      << typo.error().message();
}

}  // namespace
}  // namespace korvo
