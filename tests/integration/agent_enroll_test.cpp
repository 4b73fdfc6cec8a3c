// korvo-agent enrolling with korvo-dev-manager, both run as processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "protocol/agent_state.h"
#include "support/agent_process.h"
#include "support/dev_manager.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::AgentOptions;
using test::AgentProcess;
using test::DevManager;
using test::DevManagerOptions;

protocol::AgentState readState(const std::string& path) {
  auto text = readFile(path);
  EXPECT_TRUE(text.has_value()) << path;
  auto state = protocol::decodeAgentState(text.value_or("{}"));
  EXPECT_TRUE(state.has_value());
  return state.value_or(protocol::AgentState{});
}

TEST(AgentEnrollTest, FreshHostEnrollsWithTrimmedManagerURL) {
  DevManager manager;
  ASSERT_TRUE(manager.started());
  test::TempDir tmp;
  AgentProcess agent(AgentOptions{" " + manager.url() + "/ ", tmp.path() + "/lib/korvo-cluster"});
  ASSERT_TRUE(agent.waitForLog("msg=\"agent enrolled\"")) << agent.log();
  const auto state = readState(agent.statePath());
  auto nodes = manager.nodes();
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ(state.NodeID, (*nodes)[0].nodeID);
  EXPECT_EQ(state.DeviceIdentity, (*nodes)[0].deviceIdentity);
  EXPECT_EQ(state.Manager, " " + manager.url() + "/ ");
  EXPECT_EQ(state.ClusterID, "shanghai-lab");
  EXPECT_EQ(state.Role, "node");
  EXPECT_FALSE(state.ConnectionToken.empty());
  EXPECT_EQ(state.AssignmentEpoch, (*nodes)[0].assignmentEpoch);
  EXPECT_TRUE(state.DeviceCertificate.empty());
  EXPECT_EQ(test::fileMode(agent.statePath()), 0600u);
  EXPECT_EQ(test::fileMode(agent.stateDir()), 0700u);
  EXPECT_NE(agent.log().find("node_id=" + state.NodeID + " instance_id=" + state.InstanceID),
            std::string::npos);
  const auto stopped = agent.stop();
  EXPECT_EQ(stopped.exitCode, 0) << stopped.out << stopped.err;

  // A restart with the same settings keeps the enrollment.
  AgentProcess again(AgentOptions{" " + manager.url() + "/ ", agent.stateDir()});
  ASSERT_TRUE(again.waitForLog("msg=\"agent connected\"")) << again.log();
  EXPECT_EQ(again.countLog("agent enrolled"), 0);
  EXPECT_EQ(readState(again.statePath()).NodeID, state.NodeID);
}

TEST(AgentEnrollTest, RefusalsAreRetriedWithGrowingDelays) {
  DevManager manager;
  ASSERT_TRUE(manager.started());
  ASSERT_TRUE(manager.setFaults(R"({"enroll_status":409,"enroll_body":"conflict\n"})").has_value());
  AgentProcess agent(AgentOptions{manager.url()});
  ASSERT_TRUE(agent.waitForLog("agent enrollment unavailable", 2, 10s)) << agent.log();
  const std::string log = agent.log();
  EXPECT_NE(log.find("err=\"enroll status 409: conflict\" retry_in=1s"), std::string::npos) << log;
  EXPECT_NE(log.find("retry_in=2s"), std::string::npos) << log;
  ASSERT_TRUE(manager.setFaults(R"({"enroll_status":0})").has_value());
  EXPECT_TRUE(agent.waitForLog("msg=\"agent enrolled\"", 1, 15s)) << agent.log();
}

TEST(AgentEnrollTest, RequireMTLSNeedsHTTPSAndGetsACertificate) {
  // An http Manager URL can never give a client certificate.
  DevManager plain;
  ASSERT_TRUE(plain.started());
  AgentProcess refused(AgentOptions{plain.url(), "", {"--require-mtls"}});
  ASSERT_TRUE(refused.waitForLog("agent enrollment unavailable")) << refused.log();
  EXPECT_NE(refused.log().find("err=\"--require-mtls requires an https Manager URL\""),
            std::string::npos);

  DevManager manager(DevManagerOptions{.tls = true, .requireMtls = true});
  ASSERT_TRUE(manager.started());
  AgentProcess agent(AgentOptions{manager.url(), "", {"--require-mtls", "--tls-ca", manager.ca()}});
  ASSERT_TRUE(agent.waitForLog("msg=\"agent connected\"")) << agent.log();
  const auto state = readState(agent.statePath());
  EXPECT_NE(state.DeviceCertificate.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_GT(state.DeviceCertificateExpiresAt.sub(Time::now()), 23h);
}

// The session ends before the certificate enters its last 6 hours; the
// agent then renews it and connects again.
TEST(AgentEnrollTest, SessionIsCutBeforeTheRenewalWindow) {
  DevManager manager(DevManagerOptions{.tls = true, .requireMtls = true, .certValidity = "6h0m3s"});
  ASSERT_TRUE(manager.started());
  AgentProcess agent(AgentOptions{manager.url(), "", {"--require-mtls", "--tls-ca", manager.ca()}});
  ASSERT_TRUE(agent.waitForLog("msg=\"agent connected\"")) << agent.log();
  const auto first = readState(agent.statePath()).DeviceCertificateExpiresAt;
  ASSERT_TRUE(agent.waitForLog("msg=\"Agent mTLS certificate renewed\"", 1, 20s)) << agent.log();
  ASSERT_TRUE(agent.waitForLog("msg=\"agent connected\"", 2)) << agent.log();
  const std::string log = agent.log();
  EXPECT_NE(log.find("msg=\"control connection closed\""), std::string::npos) << log;
  EXPECT_GT(readState(agent.statePath()).DeviceCertificateExpiresAt, first);
}

TEST(AgentEnrollTest, UnwritableStateStopsTheAgent) {
  test::TempDir tmp;
  test::writeTextFile(tmp.file("not-a-dir"), "x");
  DevManager manager;
  ASSERT_TRUE(manager.started());
  AgentProcess agent(AgentOptions{manager.url(), tmp.file("not-a-dir/state")});
  auto r = agent.process().wait(20s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("level=ERROR msg=\"agent stopped\" err="), std::string::npos) << r.out;
}

}  // namespace
}  // namespace korvo
