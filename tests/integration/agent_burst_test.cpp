// A burst of commands against a real agent process: every command runs
// and is reported once, and the agent's threads stay within the task
// pool's bound however many commands wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/json_reader.h"
#include "support/agent_process.h"
#include "support/dev_manager.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::AgentOptions;
using test::AgentProcess;
using test::DevManager;

std::size_t threadsOf(int pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// 200 commands sent at once, each a shell that waits a little so that many
// are in progress together. Threads are counted while they run: besides
// the threads of the connected agent, the save pool (2), the task pool (32)
// and a few the process starts on first use (the deadline timer of the
// commands' time limits), never one thread per command.
TEST(AgentBurstTest, TwoHundredCommandsLeaveABoundedNumberOfThreads) {
  DevManager manager;
  ASSERT_TRUE(manager.started());
  AgentProcess agent(AgentOptions{manager.url(), "", {"--heartbeat", "1s"}});
  ASSERT_TRUE(agent.waitForLog("msg=\"agent connected\"")) << agent.log();
  const std::string node = agent.state().NodeID;
  const int pid = agent.process().pid();
  const std::size_t idle = threadsOf(pid);

  constexpr int kCommands = 200;
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_TRUE(manager
                    .send(node, test::commandMessage("burst-" + std::to_string(i), "terminal.run",
                                                     R"({"command":"sleep 0.2"})"))
                    .has_value());
  }
  std::size_t most = 0;
  std::set<std::string> reported;
  const bool allReported = DevManager::waitFor(
      [&] {
        most = std::max(most, threadsOf(pid));
        auto all = manager.messages(node);
        if (!all) return false;
        reported.clear();
        for (const auto& m : *all) {
          if (m.type != "command.result") continue;
          auto v = parseJson(m.raw);
          if (v && v->is_object() && v->as_object().contains("status") &&
              v->as_object().at("status") == "succeeded") {
            reported.insert(std::string(v->as_object().at("command_id").as_string()));
          }
        }
        return reported.size() == kCommands;
      },
      120s);
  RecordProperty("threads_idle", static_cast<int>(idle));
  RecordProperty("threads_most", static_cast<int>(most));
  EXPECT_TRUE(allReported) << reported.size() << " of " << kCommands << " reported";
  EXPECT_GT(most, idle) << "the commands ran on threads of the pool";
  EXPECT_LE(most, idle + 2 + 32 + 4) << "idle " << idle;
}

}  // namespace
}  // namespace korvo
