#include "agent/control/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "identity/keys.h"
#include "support/faulty_files.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace korvo::agent {
namespace {

using namespace std::chrono_literals;

TEST(AgentStateTest, FreshStateShapeAndModes) {
  test::TempDir tmp;
  const std::string path = tmp.file("lib/korvo/agent.json");
  auto state = ensureDeviceIdentity(AgentState{});
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(saveState(path, *state).has_value());
  EXPECT_EQ(*readFile(path),
            "{\n  \"device_identity\": \"" + state->DeviceIdentity +
                "\",\n  \"device_private_key\": \"" + state->DevicePrivateKey +
                "\",\n  \"node_id\": \"\",\n  \"instance_id\": \"\",\n  \"connection_token\": \"\",\n"
                "  \"assignment_epoch\": 0,\n  \"manager\": \"\",\n  \"cluster_id\": \"\",\n"
                "  \"role\": \"\",\n  \"device_certificate_expires_at\": \"0001-01-01T00:00:00Z\"\n}");
  EXPECT_EQ(test::fileMode(path), 0600u);
  EXPECT_EQ(test::fileMode(tmp.file("lib/korvo")), 0700u);
  EXPECT_EQ(*loadState(path), *state);
}

TEST(AgentStateTest, FullStateRoundTrips) {
  test::TempDir tmp;
  AgentState s = *ensureDeviceIdentity(AgentState{});
  s.NodeID = "node-1";
  s.InstanceID = "inst-1";
  s.ConnectionToken = "tok";
  s.AssignmentEpoch = 7;
  s.ControllerGroupID = "grp";
  s.ControllerNodeID = "ctl-1";
  s.ControllerEndpoints = {{"ctl-1", "https://c1:8090", "c1.test", 100, 3}};
  s.Manager = "https://m";
  s.ClusterID = "c";
  s.Role = "node";
  s.DeploymentID = "dep-7";
  s.DeviceCertificate = "-----BEGIN CERTIFICATE-----\n...\n";
  s.DeviceCertificateExpiresAt = Time::fromUnix(1706745599, 500000000);
  ASSERT_TRUE(saveState(tmp.file("agent.json"), s).has_value());
  EXPECT_EQ(*loadState(tmp.file("agent.json")), s);
}

TEST(AgentStateTest, LoadFailures) {
  test::TempDir tmp;
  auto missing = loadState(tmp.file("agent.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isNotFound(missing.error()));
  for (const char* bad : {"not json", R"({"assignment_epoch":"7"})", "[]"}) {
    test::writeTextFile(tmp.file("agent.json"), bad);
    auto r = loadState(tmp.file("agent.json"));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_FALSE(isNotFound(r.error()));
  }
}

// Whatever step of a save fails, the state file holds the old or the new
// document in full and no temporary file stays behind.
TEST(AgentStateTest, SaveFailuresNeverLeaveAPartialFile) {
  AgentState before = *ensureDeviceIdentity(AgentState{});
  AgentState after = before;
  after.NodeID = "node-after";
  for (int failAt = 0; failAt < 16; ++failAt) {
    test::TempDir tmp;
    const std::string path = tmp.file("agent.json");
    ASSERT_TRUE(saveState(path, before).has_value());
    test::FaultyFiles faulty(failAt);
    auto r = saveState(path, after, faulty);
    auto now = loadState(path);
    ASSERT_TRUE(now.has_value()) << failAt;
    EXPECT_TRUE(*now == before || *now == after) << failAt;
    EXPECT_EQ(*now == after, r.has_value() || !faulty.tripped()) << failAt;
    EXPECT_FALSE(readFile(path + ".tmp").has_value()) << failAt;
    if (!faulty.tripped()) break;
  }
}

TEST(AgentStateTest, JSONFileWriterAndIsolation) {
  test::TempDir tmp;
  EXPECT_EQ(saveAgentJSONFile("  ", "{}", ".agent-outbox-*").error().message(),
            "Agent state path is required");
  const std::string path = tmp.file("agent.json.outbox");
  ASSERT_TRUE(saveAgentJSONFile(path, "{\"a\":1}", ".agent-outbox-*").has_value());
  EXPECT_EQ(test::fileMode(path), 0600u);
  ASSERT_TRUE(isolateAgentStateFile(path, "event Journal", Time::fromUnix(1706745599, 0)).has_value());
  EXPECT_EQ(*readFile(path + ".orphaned-20240131T235959.000000000Z"), "{\"a\":1}");
  auto gone = isolateAgentStateFile(path, "command-ledger");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message().rfind("isolate Agent command-ledger for another control identity: ", 0), 0u);
}

TEST(AgentStateTest, DeviceIdentityChecks) {
  AgentState s;
  s.DevicePrivateKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8DoQe/884Qvh1w3RjnS8CZZ+TWMJulDV8d3IZkElUxuA==\n";
  EXPECT_EQ(ensureDeviceIdentity(s)->DeviceIdentity, "kvi-56475aa75463474c0285df5dbf2bcab7");
  s.DeviceIdentity = "kvi-00000000000000000000000000000000";
  EXPECT_EQ(ensureDeviceIdentity(s).error().message(),
            "persisted device identity does not match private key");
  s.DevicePrivateKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  EXPECT_EQ(ensureDeviceIdentity(s).error().message(), "invalid Ed25519 device private key");
}

TEST(AgentStateTest, CertificateRenewalDecision) {
  const Time now = Time::now();
  test::TestPKI pki;
  struct Case {
    std::string certificate;
    Time expiry;
    bool requireMTLS;
    bool renew;
  };
  const std::string cert5h = pki.issue("kvi-x", {"node"}, {}, {}, 5h).certificatePem;
  const std::string cert7h = pki.issue("kvi-x", {"node"}, {}, {}, 7h).certificatePem;
  const Case cases[] = {
      {"", Time(), false, false},
      {"", Time(), true, true},
      {"pem", now.add(5h), false, true},
      {"pem", now.add(7h), false, false},
      {"pem", now.add(7h), true, false},
      {cert5h, Time(), false, true},   // expiry read from the certificate
      {cert7h, Time(), false, false},
      {"garbage", Time(), false, true},
  };
  for (const Case& c : cases) {
    AgentState s;
    s.DeviceCertificate = c.certificate;
    s.DeviceCertificateExpiresAt = c.expiry;
    EXPECT_EQ(deviceCertificateNeedsRenewal(c.requireMTLS, now, s), c.renew)
        << c.certificate.substr(0, 10) << " " << formatRFC3339(c.expiry);
  }
}

}  // namespace
}  // namespace korvo::agent
