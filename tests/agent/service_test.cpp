#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "agent/commands/command_runner.h"
#include "agent/service/korvo_service.h"
#include "agent/service/korvo_watcher.h"
#include "base/process.h"
#include "base/files.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace korvo::agent {
namespace {

using namespace std::chrono_literals;
using test::fileMode;
using test::TempDir;
using test::writeTextFile;

Context bounded() { return Context::background().withTimeout(30s); }

std::string errorOf(const CommandOutput& out) { return out.error ? out.error->message() : ""; }

bool eventually(const std::function<bool()>& cond, Duration limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool alive(int pid) { return ::kill(pid, 0) == 0; }

std::string readText(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : "<missing>";
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// A process ID that named a process a moment ago and names none now.
int deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// PATH with one directory in front, for the length of a test.
class PathPrepend {
 public:
  explicit PathPrepend(const std::string& dir) {
    const char* old = std::getenv("PATH");
    if (old != nullptr) old_ = old;
    ::setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~PathPrepend() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// One Korvo fallback set-up in a temporary directory: fake-korvo as the
// binary, no systemd. Every child the test started is killed at the end.
class KorvoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config.KorvoService = "korvo";
    config.KorvoBinary = test::program("fake-korvo");
    config.KorvoPIDFile = dir.file("run/korvo/korvo.pid");
    config.KorvoLogFile = dir.file("logs/korvo/korvo.log");
    config.KorvoConfig = dir.file("conf/config.yaml");
    config.CommandTimeout = 120s;
    std::filesystem::create_directories(dir.file("conf"));
    writeTextFile(config.KorvoConfig, "port: 8000\n");
    probes.systemdRuntimeDir = dir.file("no-systemd");
  }

  // Only a child that is still one of our fake-korvo processes is killed,
  // never whatever reused the number of one that already ended.
  void TearDown() override {
    for (int pid : started) {
      if (readText("/proc/" + std::to_string(pid) + "/cmdline").find("fake-korvo") ==
          std::string::npos) {
        continue;
      }
      ::kill(pid, SIGKILL);
      // The watcher thread reaps it; until then it is a zombie.
      EXPECT_TRUE(eventually([pid] { return !alive(pid); })) << "pid " << pid;
    }
  }

  CommandOutput service(std::string_view action, const Context& ctx = bounded()) {
    auto out = manageKorvoService(ctx, action, config, probes);
    if (const auto pid = startedPid(out)) started.insert(*pid);
    return out;
  }

  static std::optional<int> startedPid(const CommandOutput& out) {
    int pid = 0;
    if (std::sscanf(out.text.c_str(), "Korvo started (pid %d)", &pid) == 1) return pid;
    return std::nullopt;
  }

  int startRunning() {
    auto out = service("start");
    const auto pid = startedPid(out);
    if (!pid) {
      ADD_FAILURE() << "start: " << out.text << " / " << errorOf(out);
      return -1;
    }
    EXPECT_TRUE(eventually([&] {
      return readText(config.KorvoLogFile).find("pid=" + std::to_string(*pid)) !=
             std::string::npos;
    })) << readText(config.KorvoLogFile);
    return *pid;
  }

  TempDir dir;
  Config config;
  ServiceProbes probes;
  std::set<int> started;
};

TEST_F(KorvoProcessTest, UnusablePidFileMeansNoProcessForStopAndStart) {
  struct Row {
    std::string content;
    std::string stopText;
  };
  const std::vector<Row> rows = {
      {"0", "Korvo process already stopped"},
      {"1", "Korvo process already stopped"},
      {" -5\n", "Korvo process already stopped"},
      {"garbage", "Korvo process already stopped"},
      {"", "Korvo process already stopped"},
      {std::to_string(deadPid()) + "\n", "Korvo stopped"},
  };
  std::filesystem::create_directories(dirName(config.KorvoPIDFile));
  for (const auto& row : rows) {
    SCOPED_TRACE("PID file " + row.content);
    writeTextFile(config.KorvoPIDFile, row.content);
    auto stopped = service("stop");
    EXPECT_EQ(stopped.text, row.stopText);
    EXPECT_FALSE(stopped.error) << errorOf(stopped);
    EXPECT_FALSE(exists(config.KorvoPIDFile));

    writeTextFile(config.KorvoPIDFile, row.content);
    auto out = service("start");
    const auto pid = startedPid(out);
    ASSERT_TRUE(pid) << out.text << " / " << errorOf(out);
    EXPECT_EQ(readText(config.KorvoPIDFile), std::to_string(*pid));
    EXPECT_EQ(fileMode(config.KorvoPIDFile) & 0600, 0600u);
    EXPECT_EQ(service("stop").text, "Korvo stopped");
  }
}

TEST_F(KorvoProcessTest, StartCreatesLogDirectoryAndRestartAppends) {
  // Korvo outlives the agent: it must not hold any descriptor of ours, such
  // as the control connection.
  const int leaked = ::socket(AF_INET, SOCK_STREAM, 0);
  const int first = startRunning();
  ::close(leaked);
  EXPECT_NE(readText(config.KorvoLogFile).find("fake-korvo fds=0,1,2\n"), std::string::npos)
      << readText(config.KorvoLogFile);
  ASSERT_GT(first, 1);
  EXPECT_EQ(fileMode(dirName(config.KorvoLogFile)), 0755u);
  EXPECT_EQ(fileMode(config.KorvoLogFile), 0640u);
  EXPECT_EQ(fileMode(dirName(config.KorvoPIDFile)), 0755u);
  // Korvo runs in the directory of its configuration, with that file.
  EXPECT_NE(readText(config.KorvoLogFile)
                .find("cwd=" + dir.file("conf") + " config=" + config.KorvoConfig),
            std::string::npos)
      << readText(config.KorvoLogFile);
  // Its own session: a signal to our process group does not reach it.
  EXPECT_EQ(::getsid(first), first);

  auto restarted = service("restart");
  const auto second = startedPid(restarted);
  ASSERT_TRUE(second) << restarted.text << " / " << errorOf(restarted);
  EXPECT_NE(*second, first);
  EXPECT_TRUE(eventually([&] { return !alive(first); }));
  EXPECT_TRUE(eventually([&] {
    return readText(config.KorvoLogFile).find("pid=" + std::to_string(*second)) !=
           std::string::npos;
  }));
  const std::string log = readText(config.KorvoLogFile);
  // The first child's lines are still there, its SIGTERM exit included.
  EXPECT_NE(log.find("pid=" + std::to_string(first)), std::string::npos) << log;
  EXPECT_NE(log.find("fake-korvo stopping"), std::string::npos) << log;
  EXPECT_EQ(readText(config.KorvoPIDFile), std::to_string(*second));
}

// Korvo gets the agent's environment without its enrollment token.
TEST_F(KorvoProcessTest, KorvoStartsWithoutTheEnrollmentToken) {
  const test::ScopedEnv token("KORVO_ENROLLMENT_TOKEN", "tok-secret");
  const test::ScopedEnv other("KORVO_TEST_OTHER", "kept");
  config.KorvoBinary = dir.file("korvo-probe");
  writeTextFile(config.KorvoBinary,
                "#!/bin/sh\necho \"probe token=${KORVO_ENROLLMENT_TOKEN-unset} "
                "other=$KORVO_TEST_OTHER\"\n",
                0755);
  const auto out = service("start");
  ASSERT_TRUE(startedPid(out)) << out.text << " / " << errorOf(out);
  EXPECT_TRUE(eventually(
      [&] { return readText(config.KorvoLogFile).find("probe ") != std::string::npos; }));
  EXPECT_EQ(readText(config.KorvoLogFile), "probe token=unset other=kept\n");
}

TEST_F(KorvoProcessTest, StopEndsAChildThatHonoursSigterm) {
  const int pid = startRunning();
  ASSERT_GT(pid, 1);
  auto out = service("stop");
  EXPECT_EQ(out.text, "Korvo stopped");
  EXPECT_FALSE(out.error) << errorOf(out);
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(exists(config.KorvoPIDFile));
  EXPECT_NE(readText(config.KorvoLogFile).find("fake-korvo stopping"), std::string::npos);
}

TEST_F(KorvoProcessTest, SecondStartFindsTheRunningChild) {
  const int pid = startRunning();
  ASSERT_GT(pid, 1);
  auto again = service("start");
  EXPECT_EQ(again.text, "Korvo already running");
  EXPECT_FALSE(again.error) << errorOf(again);
  EXPECT_EQ(readText(config.KorvoPIDFile), std::to_string(pid));
}

TEST_F(KorvoProcessTest, WatcherRemovesPidFileWhenTheChildExits) {
  const int pid = startRunning();
  ASSERT_GT(pid, 1);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !exists(config.KorvoPIDFile); }));
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

// Several children at once, ending in another order than they started:
// each is reaped and its own callback run once, and the watcher's thread
// goes when none is left.
TEST(KorvoWatcherTest, ReapsEachChildAndStopsWhenNoneIsLeft) {
  KorvoWatcher& watcher = KorvoWatcher::instance();
  auto sleepPath = lookPath("sleep");
  ASSERT_TRUE(sleepPath.has_value());
  std::vector<pid_t> pids;
  std::vector<std::unique_ptr<std::atomic<int>>> exited;
  for (int i = 0; i < 3; ++i) {
    SpawnSpec spec;
    spec.path = *sleepPath;
    spec.argv = {"sleep", "600"};
    auto pid = spawnChild(spec);
    ASSERT_TRUE(pid.has_value()) << pid.error().message();
    pids.push_back(*pid);
    exited.push_back(std::make_unique<std::atomic<int>>(0));
    EXPECT_TRUE(watcher.watch(*pid, [count = exited.back().get()] { ++*count; }));
  }
  EXPECT_TRUE(watcher.running());
  EXPECT_EQ(watcher.watched(), 3u);
  for (const std::size_t i : {2u, 0u, 1u}) {
    ::kill(pids[i], SIGKILL);
    EXPECT_TRUE(eventually([&] { return *exited[i] == 1; })) << "child " << i;
    // Reaped: it is no child of ours any more.
    int status = 0;
    EXPECT_EQ(::waitpid(pids[i], &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  EXPECT_TRUE(eventually([&] { return !watcher.running(); }));
  EXPECT_EQ(watcher.watched(), 0u);
  for (const auto& count : exited) EXPECT_EQ(*count, 1);
}

TEST_F(KorvoProcessTest, ChildIgnoringSigtermIsKilledAfterGrace) {
  writeTextFile(config.KorvoConfig, "ignore_term\n");
  const int pid = startRunning();
  ASSERT_GT(pid, 1);
  const auto began = std::chrono::steady_clock::now();
  auto out = service("stop");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(out.text, "Korvo stopped after SIGKILL");
  EXPECT_FALSE(out.error) << errorOf(out);
  EXPECT_GE(took, 8s);
  EXPECT_LT(took, 12s);
  EXPECT_FALSE(exists(config.KorvoPIDFile));
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

TEST_F(KorvoProcessTest, DeadlineWhileStoppingKeepsChildAndPidFile) {
  writeTextFile(config.KorvoConfig, "ignore_term\n");
  const int pid = startRunning();
  ASSERT_GT(pid, 1);
  auto out = service("stop", Context::background().withTimeout(300ms));
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(isError(*out.error, kDeadlineExceeded)) << errorOf(out);
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(readText(config.KorvoPIDFile), std::to_string(pid));
}

TEST_F(KorvoProcessTest, RefusalsAndMissingFallback) {
  struct Row {
    std::string name, action, pidFile, binary, error;
  };
  const std::vector<Row> rows = {
      {"unknown action", "reload", config.KorvoPIDFile, config.KorvoBinary,
       "invalid Korvo service action"},
      {"no PID file setting", "start", "", config.KorvoBinary,
       "Korvo service management is not available on linux"},
      {"blank binary", "start", config.KorvoPIDFile, " \t",
       "korvo binary is required for local process management"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    config.KorvoPIDFile = row.pidFile;
    config.KorvoBinary = row.binary;
    auto out = service(row.action);
    EXPECT_EQ(errorOf(out), row.error);
    EXPECT_EQ(out.text, "");
  }
}

// systemctl on PATH is not enough: the host must have been booted with
// systemd. Both tools are scripts that echo their arguments.
TEST_F(KorvoProcessTest, SystemdToolsOnlyWhenSystemdBooted) {
  const std::string bin = dir.file("bin");
  std::filesystem::create_directories(bin);
  for (const char* tool : {"systemctl", "journalctl"}) {
    writeTextFile(bin + "/" + tool, std::string("#!/bin/sh\necho ") + tool + " \"$@\"\n", 0755);
  }
  PathPrepend path(bin);
  std::filesystem::create_directories(dirName(config.KorvoLogFile));
  writeTextFile(config.KorvoLogFile, "from the log file\n");

  struct Row {
    std::string name;
    bool booted;
    std::string stopText, logsText;
  };
  const std::vector<Row> rows = {
      {"systemd booted", true, "systemctl stop korvo\n",
       "journalctl -u korvo -n 5 --no-pager -o short-iso\n"},
      {"tools without systemd", false, "Korvo process already stopped", "from the log file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    probes.systemdRuntimeDir = row.booted ? bin : dir.file("no-systemd");
    auto stopped = service("stop");
    EXPECT_EQ(stopped.text, row.stopText);
    EXPECT_FALSE(stopped.error) << errorOf(stopped);
    auto logs = tailKorvoLogs(bounded(), 5, config, probes);
    EXPECT_EQ(logs.text, row.logsText);
    EXPECT_FALSE(logs.error) << errorOf(logs);
  }
}

TEST_F(KorvoProcessTest, LogsUnavailableWithoutSystemdOrLogFile) {
  config.KorvoLogFile = "  ";
  auto out = tailKorvoLogs(bounded(), 10, config, probes);
  EXPECT_EQ(errorOf(out), "Korvo logs are unavailable: configure systemd or --korvo-log-file");
}

TEST(TailFileTest, KeepsTheLastLines) {
  TempDir dir;
  struct Row {
    std::string name, content;
    int n;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"last three of five", "a\nb\nc\nd\ne\n", 3, "c\nd\ne"},
      {"last line without line feed", "a\nb\nc", 2, "b\nc"},
      {"fewer lines than asked", "a\nb\n", 10, "a\nb"},
      {"carriage returns before line feeds", "a\r\nb\r\nc\r", 5, "a\nb\nc"},
      {"carriage return inside a line stays", "a\rb\n", 1, "a\rb"},
      {"empty lines count", "a\n\n\n", 2, "\n"},
      {"empty file", "", 3, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.file("log");
    writeTextFile(path, row.content);
    auto got = tailFile(path, row.n);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, row.want);
  }
}

TEST(TailFileTest, LineLimitIsTwoMebibytesWithItsLineFeed) {
  TempDir dir;
  const std::string path = dir.file("log");
  const std::string longest(kMaxLogLineBytes - 1, 'x');
  writeTextFile(path, "first\n" + longest + "\nlast\n");
  auto ok = tailFile(path, 2);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, longest + "\nlast");

  writeTextFile(path, "first\n" + longest + "x\nlast\n");
  EXPECT_FALSE(tailFile(path, 2));
  writeTextFile(path, longest + "x");
  EXPECT_FALSE(tailFile(path, 2));
  EXPECT_FALSE(tailFile(dir.file("missing"), 2));
}

protocol::Command makeCommand(std::string action, std::string payload) {
  protocol::Command c;
  c.ID = "cmd-1";
  c.Action = std::move(action);
  c.Payload = std::move(payload);
  return c;
}

TEST_F(KorvoProcessTest, LogsTailActionClampsTheLineCount) {
  ActionTable table;
  addServiceActions(table, probes);
  std::string log;
  for (int i = 0; i < 1500; ++i) log += "line " + std::to_string(i) + "\n";
  std::filesystem::create_directories(dirName(config.KorvoLogFile));
  writeTextFile(config.KorvoLogFile, log);

  struct Row {
    std::string payload;
    std::size_t lines;
  };
  const std::vector<Row> rows = {
      {R"({"lines":0})", 200}, {R"({"lines":-3})", 200}, {R"({"lines":"7"})", 200},
      {"", 200},               {R"({"lines":7})", 7},    {R"({"lines":1000})", 1000},
      {R"({"lines":5000})", 1000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    auto out = executeCommand(bounded(), config, makeCommand("logs.tail", row.payload), table);
    ASSERT_FALSE(out.error) << errorOf(out);
    EXPECT_EQ(std::count(out.text.begin(), out.text.end(), '\n') + 1,
              static_cast<std::ptrdiff_t>(row.lines));
    EXPECT_TRUE(out.text.ends_with("\nline 1499"));
  }
}

TEST_F(KorvoProcessTest, ServiceActionsDriveTheFallback) {
  ActionTable table;
  addServiceActions(table, probes);
  auto out = executeCommand(bounded(), config, makeCommand("korvo.start", ""), table);
  const auto pid = startedPid(out);
  ASSERT_TRUE(pid) << out.text << " / " << errorOf(out);
  started.insert(*pid);
  auto stopped = executeCommand(bounded(), config, makeCommand("korvo.stop", ""), table);
  EXPECT_EQ(stopped.text, "Korvo stopped");
  EXPECT_FALSE(alive(*pid));
}

TEST_F(KorvoProcessTest, DecommissionStopsThenRemovesWhatWasAsked) {
  ActionTable table;
  addServiceActions(table, probes);
  config.KorvoBinary = dir.file("bin/korvo");
  config.KorvoDataDir = dir.file("data");
  struct Row {
    std::string name, payload;
    bool hasPidFile;
    std::string text, error;
    bool binaryKept, dataKept;
  };
  const std::vector<Row> rows = {
      {"everything", R"({"uninstall_binary":true,"purge_data":true})", true,
       "Korvo process already stopped\nmanaged Korvo binary removed\nKorvo data removed\n"
       "instance decommissioned",
       "", false, false},
      {"flags must be JSON true", R"({"uninstall_binary":"true","purge_data":1})", true,
       "Korvo process already stopped\ninstance decommissioned", "", true, true},
      {"stop fails first", R"({"uninstall_binary":true,"purge_data":true})", false, "",
       "Korvo service management is not available on linux", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::create_directories(dir.file("bin"));
    writeTextFile(config.KorvoBinary, "binary", 0755);
    std::filesystem::create_directories(dir.file("data/plugins/p1"));
    writeTextFile(dir.file("data/plugins/p1/state"), "x");
    config.KorvoPIDFile = row.hasPidFile ? dir.file("run/korvo.pid") : "";

    auto out =
        executeCommand(bounded(), config, makeCommand("instance.decommission", row.payload), table);
    EXPECT_EQ(out.text, row.text);
    EXPECT_EQ(errorOf(out), row.error);
    EXPECT_EQ(exists(config.KorvoBinary), row.binaryKept);
    EXPECT_EQ(exists(config.KorvoDataDir), row.dataKept);
  }
}

}  // namespace
}  // namespace korvo::agent
