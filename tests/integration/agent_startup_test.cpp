// korvo-agent started as a real process: special arguments, refusals and
// the stop by signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::program;
using test::runProgram;

const test::EnvChanges kCleanEnv{{"KORVO_ENROLLMENT_TOKEN", std::nullopt},
                                 {"KORVO_ARTIFACT_TRUST_KEY", std::nullopt}};

// True once the process handles SIGTERM itself: it blocks the signal for a
// thread that waits for it, or catches it.
bool waitSignalHandling(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigCgt:", 0) == 0) {
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        if (mask & (1ull << (SIGTERM - 1))) return true;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(AgentStartupTest, VersionOnlyAsTheSingleArgument) {
  auto v = runProgram(program("korvo-agent"), {"--version"}, kCleanEnv);
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(v.out, "0.7.2\n");

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version", "--state", "/tmp/x.json"},
        std::vector<std::string>{"-version"}}) {
    auto r = runProgram(program("korvo-agent"), args, kCleanEnv);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("flag provided but not defined: -version\nUsage of korvo-agent:\n", 0), 0u)
        << r.err;
  }
}

TEST(AgentStartupTest, RefusedSettingsEndWithStatusTwoBeforeLogging) {
  auto r = runProgram(program("korvo-agent"), {"--role", "Controller", "--allow-non-root"},
                      kCleanEnv);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "--role must be node or controller\n");
  EXPECT_EQ(r.out, "");
  auto help = runProgram(program("korvo-agent"), {"-h"}, kCleanEnv);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.err.find("  -allow-non-root\n    \tallow local development without root\n"),
            std::string::npos);
}

TEST(AgentStartupTest, NonRootWithoutPermissionLogsAndFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the agent as another user";
  test::TempDir tmp;
  auto r = runProgram("/usr/bin/setpriv",
                      {"--reuid=65534", "--regid=65534", "--clear-groups", program("korvo-agent"),
                       "--state", tmp.file("agent.json")},
                      kCleanEnv);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.out.find(" level=ERROR msg=\"agent requires root\" err=\"current uid is 65534; run "
                       "as root or use --allow-non-root for local testing\"\n"),
            std::string::npos)
      << r.out;
}

TEST(AgentStartupTest, SignalStopsWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    test::TempDir tmp;
    test::ChildProcess agent(program("korvo-agent"),
                             {"--allow-non-root", "--state", tmp.file("agent.json")}, kCleanEnv);
    ASSERT_TRUE(waitSignalHandling(agent.pid()));
    agent.signal(sig);
    auto r = agent.wait(20s);
    EXPECT_EQ(r.exitCode, 0) << "signal " << sig << " " << r.err;
    EXPECT_EQ(r.signal, 0);
  }
}

// A crash during an atomic save leaves a temporary file; the next start
// removes the old ones of the agent's own writers, and nothing else.
TEST(AgentStartupTest, StartRemovesCrashLitter) {
  test::TempDir tmp;
  const std::string artifacts = tmp.file("artifacts");
  ASSERT_EQ(::mkdir(artifacts.c_str(), 0700), 0);
  const std::vector<std::string> litter{"agent.json.tmp", ".agent-outbox-123",
                                        ".agent-commands-456", "artifacts/.download-789",
                                        "artifacts/.control-update-1"};
  const std::vector<std::string> kept{"notes.txt", ".agent-outbox-fresh"};
  for (const auto& name : litter) test::writeTextFile(tmp.file(name), "half");
  for (const auto& name : kept) test::writeTextFile(tmp.file(name), "mine");
  const timespec old[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  for (const auto& name : litter) {
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp.file(name).c_str(), old, 0), 0);
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.file("notes.txt").c_str(), old, 0), 0);

  test::ChildProcess agent(
      program("korvo-agent"),
      {"--allow-non-root", "--state", tmp.file("agent.json"), "--artifact-dir", artifacts},
      kCleanEnv);
  ASSERT_TRUE(agent.waitForOutput("msg=\"removed stale temporary files\"", 20s));
  ASSERT_TRUE(waitSignalHandling(agent.pid()));
  agent.signal(SIGTERM);
  const auto r = agent.wait(20s);
  EXPECT_NE(r.out.find("dir=" + tmp.path() + " count=3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("dir=" + artifacts + " count=2"), std::string::npos) << r.out;
  for (const auto& name : litter) EXPECT_FALSE(std::filesystem::exists(tmp.file(name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(tmp.file(name))) << name;
}

}  // namespace
}  // namespace korvo
