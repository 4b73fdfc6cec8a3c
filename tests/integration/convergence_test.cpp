// The agent converging its Korvo instance, all as real processes: the
// stand-in Korvo program is started through the PID-file fallback and
// serves the simulated Korvo API that the configuration job talks to.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include "base/files.h"
#include "base/json_reader.h"
#include "protocol/agent_state.h"
#include "support/agent_process.h"
#include "support/dev_manager.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::DevManager;
using test::DevMessage;

// The address the stand-in serves its API on, from its log.
std::string apiTarget(const std::string& logFile) {
  const std::string log = readFile(logFile).value_or("");
  const auto at = log.find("fake-korvo api=");
  if (at == std::string::npos) return "";
  const auto start = at + std::string_view("fake-korvo api=").size();
  return log.substr(start, log.find('\n', start) - start);
}

// The observations the node has reported so far, decoded.
std::vector<boost::json::object> observations(const DevManager& manager, const std::string& node) {
  std::vector<boost::json::object> out;
  auto all = manager.messages(node);
  if (!all) return out;
  for (const DevMessage& m : *all) {
    if (m.type != "instance.observation") continue;
    auto v = parseJson(m.raw);
    if (v && v->is_object()) out.push_back(v->as_object().at("observation").as_object());
  }
  return out;
}

std::string text(const boost::json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

std::optional<int> runningPid(const std::string& pidFile) {
  auto pid = readFile(pidFile);
  if (!pid || pid->empty()) return std::nullopt;
  const int n = std::atoi(pid->c_str());
  if (n > 1 && ::kill(n, 0) == 0) return n;
  return std::nullopt;
}

TEST(ConvergenceTest, RunStateAndConfigurationConverge) {
  DevManager manager;
  ASSERT_TRUE(manager.started());
  test::TempDir korvo;
  test::writeTextFile(korvo.file("config.yaml"), "api_port 0\n");
  const std::string pidFile = korvo.file("run/korvo.pid");
  test::AgentProcess agent(test::AgentOptions{
      manager.url(),
      "",
      {"--heartbeat", "1s", "--korvo-pid-file", pidFile, "--korvo-binary",
       test::program("fake-korvo"), "--korvo-config", korvo.file("config.yaml"),
       "--korvo-log-file", korvo.file("log/korvo.log")}});
  ASSERT_TRUE(agent.waitForLog("msg=\"agent connected\"")) << agent.log();
  const auto state = protocol::decodeAgentState(*readFile(agent.statePath()));
  ASSERT_TRUE(state.has_value());
  const std::string node = state->NodeID;
  const std::string instance = state->InstanceID;
  const auto desired = [&](const std::string& runState) {
    return R"({"type":"desired.instance","instance":{"id":")" + instance +
           R"(","desired_run_state":")" + runState + R"("}})";
  };

  // Running: the fallback starts the stand-in, once for two messages.
  ASSERT_TRUE(manager.send(node, desired("running")).has_value());
  ASSERT_TRUE(manager.send(node, desired("running")).has_value());
  ASSERT_TRUE(DevManager::waitFor([&] { return !observations(manager, node).empty(); }, 20s));
  auto seen = observations(manager, node);
  EXPECT_EQ(text(seen[0], "instance_id"), instance);
  EXPECT_EQ(text(seen[0], "process_state"), "running");
  EXPECT_EQ(text(seen[0], "health_state"), "ready");
  ASSERT_TRUE(DevManager::waitFor([&] { return runningPid(pidFile).has_value(); }, 10s));
  std::string target;
  ASSERT_TRUE(DevManager::waitFor(
      [&] { return !(target = apiTarget(korvo.file("log/korvo.log"))).empty(); }, 10s));

  // A configuration generation applied through the instance's API.
  const std::string config = R"({"type":"desired.config","config":{"instance_id":")" + instance +
                             R"(","target":")" + target +
                             R"(","generation":1,"changes":[{"kind":"runtime.key",)"
                             R"("operation":"upsert","key":"log.level","value":"debug"}]}})";
  ASSERT_TRUE(manager.send(node, config).has_value());
  ASSERT_TRUE(DevManager::waitFor([&] { return observations(manager, node).size() >= 2; }, 20s));
  seen = observations(manager, node);
  ASSERT_EQ(seen.size(), 2u) << "the repeated running state must not report again";
  EXPECT_EQ(text(seen[1], "config_state"), "in_sync") << boost::json::serialize(seen[1]);
  EXPECT_EQ(seen[1].at("applied_config_generation").as_int64(), 1);

  // Stopped: the stand-in ends and its PID file goes.
  const int pid = *runningPid(pidFile);
  ASSERT_TRUE(manager.send(node, desired("stopped")).has_value());
  ASSERT_TRUE(DevManager::waitFor([&] { return observations(manager, node).size() >= 3; }, 20s));
  seen = observations(manager, node);
  EXPECT_EQ(text(seen[2], "process_state"), "stopped");
  EXPECT_EQ(text(seen[2], "health_state"), "unknown");
  EXPECT_TRUE(DevManager::waitFor([&] { return ::kill(pid, 0) != 0; }, 10s));
  EXPECT_FALSE(readFile(pidFile).has_value());
  if (auto left = runningPid(pidFile)) ::kill(*left, SIGKILL);
}

}  // namespace
}  // namespace korvo
