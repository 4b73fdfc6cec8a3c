// korvo-agent started as a real process: special arguments, refusals and
// the stop by signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::program;
using test::runProgram;

const test::EnvChanges kCleanEnv{{"KORVO_ENROLLMENT_TOKEN", std::nullopt},
                                 {"KORVO_ARTIFACT_TRUST_KEY", std::nullopt}};

// True once the process blocks SIGTERM, i.e. it handles the signal itself.
bool waitSignalHandling(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) == 0) {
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

}  // namespace
}  // namespace korvo
