// The supervisor loop in this process against korvo-dev-manager, with its
// waits recorded instead of slept.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/control/supervisor.h"
#include "base/files.h"
#include "support/dev_manager.h"
#include "support/temp_dir.h"

namespace korvo::agent {
namespace {

using namespace std::chrono_literals;

Config configFor(const std::string& manager, const std::string& statePath) {
  StartupEnv env;
  env.getenv = [](const std::string&) { return std::nullopt; };
  env.hostname = "test-host";
  const std::vector<std::string> args{"--manager", manager, "--state", statePath,
                                      "--token", "dev-token", "--allow-non-root"};
  std::string err;
  auto parsed = parseConfig(args, env, err);
  EXPECT_TRUE(parsed.config) << err;
  return parsed.config.value_or(Config{});
}

// Sessions that fail at once wait 1, 2, 4, ... 60 seconds (here with no
// spread), the endpoint list being the Manager alone.
TEST(SupervisorTest, FailingSessionsBackOffToSixtySeconds) {
  test::DevManager manager;
  ASSERT_TRUE(manager.started());
  ASSERT_TRUE(manager.setFaults(R"({"connect_status":500})").has_value());
  test::TempDir tmp;
  const Config config = configFor(manager.url(), tmp.file("agent.json"));
  const Context root = Context::background().child();
  std::mutex mu;
  std::vector<Duration> waits;
  SupervisorOptions options;
  options.spread = [] { return Duration(0); };
  options.wait = [&](const Context& ctx, Duration d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
    if (waits.size() == 8) ctx.cancel();
    return !ctx.done();
  };
  // The root is cancelled by the eighth wait through the context it is given.
  auto ended = runSupervisor(root, config, options);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(isError(ended.error(), kCanceled));
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
}

// A session that fails fast keeps backing off even when the re-enrollment
// after it is slow: only the session's own time counts. Here every
// enrollment "takes" 31 s of the injected clock, more than twice the
// heartbeat interval.
TEST(SupervisorTest, SlowFailingReenrollmentDoesNotResetTheBackOff) {
  test::DevManager manager;
  ASSERT_TRUE(manager.started());
  test::TempDir tmp;
  const Config config = configFor(manager.url(), tmp.file("agent.json"));

  // A first run enrolls and connects once.
  {
    const Context root = Context::background().child();
    std::jthread stopper([&] {
      EXPECT_TRUE(test::DevManager::waitFor(
          [&] {
            auto nodes = manager.nodes();
            return nodes && !nodes->empty() && nodes->front().connected;
          },
          20s));
      root.cancel();
    });
    (void)runSupervisor(root, config);
  }

  ASSERT_TRUE(manager.setFaults(R"({"connect_status":409,"enroll_status":500})").has_value());
  const Context root = Context::background().child();
  std::mutex mu;
  std::chrono::steady_clock::time_point fakeNow{};
  std::vector<Duration> waits;
  SupervisorOptions options;
  options.spread = [] { return Duration(0); };
  options.monotonic = [&] {
    std::lock_guard lock(mu);
    return fakeNow;
  };
  options.clock.now = [&] {
    std::lock_guard lock(mu);
    fakeNow += 31s;  // the enrollment's claims are stamped once per attempt
    return Time::now();
  };
  options.wait = [&](const Context& ctx, Duration d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
    if (waits.size() == 5) ctx.cancel();
    return !ctx.done();
  };
  auto ended = runSupervisor(root, config, options);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s}));
}

// A command that outlives its session across a re-enrollment records its
// outcome in the files of its own identity only. With the same node ID the
// journal and ledger are the ones the new sessions use, so nothing saved
// meanwhile is lost; with a new node ID the old ones are fenced off, and
// the new identity's files keep their own header and records.
TEST(SupervisorTest, CommandOutlivingItsSessionAcrossAReenrollment) {
  for (const bool newNodeID : {false, true}) {
    SCOPED_TRACE(newNodeID ? "new node ID" : "same node ID");
    test::DevManager manager;
    ASSERT_TRUE(manager.started());
    test::TempDir tmp;
    const std::string fifo = tmp.file("slow.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::writeTextFile(tmp.file("quick.txt"), "quick");
    const Config config = configFor(manager.url(), tmp.file("agent.json"));
    const Context root = Context::background().child();
    SupervisorOptions options;
    options.wait = [](const Context& ctx, Duration) { return !ctx.waitFor(50ms); };
    std::optional<Result<void>> ended;
    std::jthread supervisor([&] { ended = runSupervisor(root, config, options); });

    // The ID of a connected node that `which` accepts.
    const auto connectedNode = [&](const std::function<bool(const test::DevNode&)>& which) {
      std::string found;
      EXPECT_TRUE(test::DevManager::waitFor(
          [&] {
            auto nodes = manager.nodes();
            if (!nodes) return false;
            for (const auto& n : *nodes) {
              if (n.connected && which(n)) found = n.nodeID;
            }
            return !found.empty();
          },
          20s));
      return found;
    };
    const auto commandMessage = [](const std::string& id, const std::string& path) {
      return test::commandMessage(id, "file.read", R"({"path":")" + path + R"("})");
    };
    const auto sent = [&](const std::string& node, const std::string& type, const std::string& id) {
      return test::DevManager::waitFor(
          [&] {
            auto all = manager.messages(node);
            if (!all) return false;
            for (const auto& m : *all) {
              if (m.type == type &&
                  m.raw.find(R"("command_id":")" + id + "\"") != std::string::npos) {
                return true;
              }
            }
            return false;
          },
          20s);
    };

    const std::string first = connectedNode([](const test::DevNode&) { return true; });
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(manager.send(first, commandMessage("slow", fifo)).has_value());
    ASSERT_TRUE(sent(first, "command.accepted", "slow"));

    // The parent refuses the credential once; the agent enrolls again.
    ASSERT_TRUE(manager
                    .setFaults(std::string(R"({"connect_status":409,"connect_count":1,)") +
                               R"("new_node_ids":)" + (newNodeID ? "true" : "false") +
                               R"(,"drop_connections":true})")
                    .has_value());
    // Enrolled again: a new node, or the same one with the next epoch.
    const std::string second = connectedNode(
        [&](const test::DevNode& n) { return n.nodeID != first || n.assignmentEpoch > 1; });
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second != first, newNodeID);
    ASSERT_TRUE(manager.send(second, commandMessage("quick", tmp.file("quick.txt"))).has_value());
    ASSERT_TRUE(sent(second, "command.result", "quick"));

    // Now the first command finishes, through the objects it started with.
    {
      std::ofstream(fifo) << "slow";
    }
    root.cancel();
    supervisor.join();  // without `leave`, the end waits for every task

    const std::string ledger = readFile(tmp.file("agent.json.commands")).value_or("");
    const std::string journal = readFile(tmp.file("agent.json.outbox")).value_or("");
    EXPECT_NE(ledger.find(R"("node_id":")" + second + "\""), std::string::npos) << ledger;
    EXPECT_NE(journal.find(R"("node_id":")" + second + "\""), std::string::npos) << journal;
    EXPECT_NE(ledger.find(R"("quick":{"command_id":"quick")"), std::string::npos) << ledger;
    if (!newNodeID) {
      // Both outcomes in the one ledger; the late result waits in the
      // journal for the next session.
      EXPECT_NE(ledger.find(R"("slow":{"command_id":"slow")"), std::string::npos) << ledger;
      EXPECT_EQ(ledger.find(R"("status":"running")"), std::string::npos) << ledger;
      EXPECT_NE(journal.find(R"("command_id":"slow")"), std::string::npos) << journal;
    } else {
      // The old identity's files were set aside, and stay as they were.
      EXPECT_EQ(ledger.find(R"("slow")"), std::string::npos) << ledger;
      EXPECT_EQ(journal.find(R"("command_id":"slow")"), std::string::npos) << journal;
      int orphaned = 0;
      for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
        if (e.path().filename().string().find(".orphaned-") != std::string::npos) ++orphaned;
      }
      EXPECT_EQ(orphaned, 2);
    }
  }
}

}  // namespace
}  // namespace korvo::agent
