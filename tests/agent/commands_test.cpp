#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>

#include "agent/commands/command_runner.h"
#include "base/files.h"
#include "base/logger.h"
#include "protocol/messages.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace korvo::agent {
namespace {

using namespace std::chrono_literals;

// Every command here ends well before this; no test can hang on one.
Context bounded() { return Context::background().withTimeout(30s); }

Config testConfig() {
  Config c;
  c.CommandTimeout = 120s;
  return c;
}

protocol::Command makeCommand(std::string action, std::string payload,
                              std::string instanceID = "") {
  protocol::Command c;
  c.ID = "cmd-1";
  c.NodeID = "node-1";
  c.InstanceID = std::move(instanceID);
  c.Action = std::move(action);
  c.Payload = std::move(payload);
  return c;
}

// A payload object from members given as encoded JSON values.
std::string payload(const JsonFields& members) { return encodeFields(members); }

CommandOutput run(const protocol::Command& c, const Config& config = testConfig()) {
  return executeCommand(bounded(), config, c);
}

std::string errorOf(const CommandOutput& out) { return out.error ? out.error->message() : ""; }

class RecordingWriter : public ControlWriter {
 public:
  Result<void> write(const Context&, const JsonFields& message) override {
    plain.push_back(message);
    return {};
  }
  Result<void> writeEvent(const Context&, const JsonFields& body) override {
    events.push_back(body);
    if (failWith) return fail(*failWith);
    return {};
  }
  std::vector<JsonFields> plain, events;
  std::optional<std::string> failWith;
};

struct Completion {
  std::string commandID, status, result;
};

struct RecordingLedger {
  std::vector<Completion> calls;
  std::optional<std::string> failWith;
  CompleteFn fn() {
    return [this](const protocol::Command& c, std::string_view status,
                  std::string_view result) -> Result<void> {
      calls.push_back({c.ID, std::string(status), std::string(result)});
      if (failWith) return fail(*failWith);
      return {};
    };
  }
};

using test::LogCapture;

// Login shells read the profile in $HOME, and a developer's may do slow
// work there (and leave a lock behind when a deadline kills it half-way);
// the shells of these tests get an empty home of their own.
class CommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  test::TempDir home_;
  std::optional<std::string> savedHome_;
};
class ExecuteCommandTest : public CommandsTest {};
class ExecuteAndReportTest : public CommandsTest {};

TEST(CommandTimeoutTest, PayloadOrSetting) {
  struct Case {
    std::string payload;
    Duration want;
  } cases[] = {
      {"", 120s},
      {"null", 120s},
      {"[1]", 120s},
      {"{not json", 120s},
      {R"({"timeout_seconds":0})", 120s},
      {R"({"timeout_seconds":-1})", 120s},
      {R"({"timeout_seconds":0.9})", 120s},
      {R"({"timeout_seconds":"5"})", 120s},
      {R"({"timeout_seconds":true})", 120s},
      {R"({"timeout_seconds":1})", 1s},
      {R"({"timeout_seconds":1.9})", 1s},
      {R"({"timeout_seconds":900})", 900s},
      {R"({"timeout_seconds":5000})", 900s},
      {R"({"timeout_seconds":1e300})", 900s},
      {R"({"timeout_seconds":18446744073709551615})", 900s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commandTimeout(Payload::parse(c.payload), 120s), c.want) << c.payload;
  }
}

// The deadline reaches the shell: a long sleep ends at the payload's limit,
// or at the configured one when the payload names none.
TEST_F(ExecuteCommandTest, DeadlineEndsTheAction) {
  struct Case {
    std::string payload;
    Duration configured;
    Duration atLeast;
  } cases[] = {
      {payload({{"command", jsonString("sleep 30")}, {"timeout_seconds", "1"}}), 120s, 900ms},
      {payload({{"command", jsonString("sleep 30")}}), 300ms, 250ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Config config = testConfig();
    config.CommandTimeout = c.configured;
    const auto start = std::chrono::steady_clock::now();
    const auto out = run(makeCommand("terminal.run", c.payload), config);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, 10s);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_TRUE(out.error->is(kDeadlineExceeded)) << out.error->message();
    EXPECT_EQ(out.error->message(), "signal: killed: context deadline exceeded");
  }
}

// The agent's enrollment token is its own: a command's shell, and what
// that shell starts, never see it, while the rest of the environment
// reaches them.
TEST_F(ExecuteCommandTest, CommandsRunWithoutTheEnrollmentToken) {
  const test::ScopedEnv token("KORVO_ENROLLMENT_TOKEN", "tok-secret");
  const test::ScopedEnv other("KORVO_TEST_OTHER", "kept");
  const std::string probe =
      "echo \"${KORVO_ENROLLMENT_TOKEN-unset} $KORVO_TEST_OTHER\"; "
      "sh -c 'echo \"${KORVO_ENROLLMENT_TOKEN-unset}\"'; env | grep -c tok-secret || true";
  const auto out = run(makeCommand("terminal.run", payload({{"command", jsonString(probe)}})));
  EXPECT_EQ(errorOf(out), "");
  EXPECT_EQ(out.text, "unset kept\nunset\n0\n");
}

TEST_F(ExecuteCommandTest, FileRead) {
  test::TempDir tmp;
  std::string big(200'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  test::writeTextFile(tmp.file("big"), big);
  test::writeTextFile(tmp.file("small"), "hello\n");
  struct Case {
    std::string payload;
    std::string text;
    std::string error;
  } cases[] = {
      {payload({{"path", jsonString(tmp.file("big"))}}), big.substr(0, 131'072), ""},
      {payload({{"path", jsonString(tmp.file("small"))}}), "hello\n", ""},
      {payload({}), "", "payload.path is required"},
      {payload({{"path", "7"}}), "", "payload.path is required"},
      {payload({{"path", jsonString(tmp.file("missing"))}}), "",
       "open " + tmp.file("missing") + ": No such file or directory"},
      {payload({{"path", jsonString(tmp.path())}}), "",
       "read " + tmp.path() + ": Is a directory"},
      // A NUL would end the path at another file than the one named.
      {payload({{"path", jsonString(tmp.file("small") + std::string("\0.txt", 5))}}), "",
       "open " + tmp.file("small") + std::string("\0.txt", 5) + ": Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto out = run(makeCommand("file.read", c.payload));
    EXPECT_EQ(out.text.size(), c.text.size());
    EXPECT_TRUE(out.text == c.text);
    EXPECT_EQ(errorOf(out), c.error);
  }
}

TEST_F(ExecuteCommandTest, FileWrite) {
  test::TempDir tmp;
  const mode_t oldMask = ::umask(022);
  struct Case {
    const char* name;
    JsonFields members;  // "path" is added unless the case has none
    bool withPath;
    std::optional<unsigned> existingMode;
    std::string error;
    std::string content;
    unsigned mode;
  } cases[] = {
      {"invalid base64 is reported before the missing path",
       {{"content_base64", jsonString("@@@@")}}, false, {},
       "illegal base64 data at input byte 0"},
      {"missing path", {{"content", jsonString("abc")}}, false, {}, "payload.path is required"},
      {"mode not octal", {{"content", jsonString("abc")}, {"mode", jsonString("999")}}, true, {},
       "", "abc", 0600},
      {"octal mode", {{"content", jsonString("abc")}, {"mode", jsonString("644")}}, true, {}, "",
       "abc", 0644},
      {"leading zero", {{"content", jsonString("abc")}, {"mode", jsonString("0644")}}, true, {},
       "", "abc", 0644},
      {"prefix is not octal", {{"content", jsonString("abc")}, {"mode", jsonString("0o644")}},
       true, {}, "", "abc", 0600},
      {"beyond 32 bits", {{"content", jsonString("abc")}, {"mode", jsonString("40000000000")}},
       true, {}, "", "abc", 0600},
      {"mode as a number", {{"content", jsonString("abc")}, {"mode", "644"}}, true, {}, "", "abc",
       0600},
      {"base64 replaces content",
       {{"content", jsonString("ignored")},
        {"content_base64", jsonString("aGVsbG8=")},
        {"mode", jsonString("640")}},
       true, {}, "", "hello", 0640},
      {"existing file keeps its mode", {{"content", jsonString("new")}, {"mode", jsonString("777")}},
       true, 0640u, "", "new", 0640},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string top = tmp.file("case" + std::to_string(n++));
    const std::string path = top + "/sub/file.txt";
    if (c.existingMode) {
      std::filesystem::create_directories(top + "/sub");
      test::writeTextFile(path, "old content, longer", *c.existingMode);
    }
    if (c.withPath) c.members["path"] = jsonString(path);
    const auto out = run(makeCommand("file.write", payload(c.members)));
    EXPECT_EQ(errorOf(out), c.error);
    if (!c.error.empty()) continue;
    EXPECT_EQ(out.text, "wrote " + std::to_string(c.content.size()) + " bytes to " + path);
    EXPECT_EQ(*readFile(path), c.content);
    EXPECT_EQ(test::fileMode(path), c.mode);
    if (!c.existingMode) {
      EXPECT_EQ(test::fileMode(top), 0755u);
      EXPECT_EQ(test::fileMode(top + "/sub"), 0755u);
    }
  }
  ::umask(oldMask);
}

TEST_F(ExecuteCommandTest, RefusalsAndUnsupportedActions) {
  const Config plain = testConfig();
  Config powerAllowed = testConfig();
  powerAllowed.AllowPowerOps = true;
  const std::string powerRefused =
      "power operation requires --allow-power-ops and payload.confirm=true";
  // No row may both allow power operations and confirm with JSON true.
  struct Case {
    std::string action;
    std::string payload;
    const Config& config;
    std::string error;
  } cases[] = {
      {"terminal.run", payload({}), plain, "payload.command is required"},
      {"terminal.run", payload({{"command", jsonString(" \t\n")}}), plain,
       "payload.command is required"},
      {"terminal.run", payload({{"command", "5"}}), plain, "payload.command is required"},
      {"node.reboot", payload({{"confirm", jsonString("true")}}), powerAllowed, powerRefused},
      {"node.reboot", payload({{"confirm", "1"}}), powerAllowed, powerRefused},
      {"node.shutdown", payload({}), powerAllowed, powerRefused},
      {"node.shutdown", payload({{"confirm", "true"}}), plain, powerRefused},
      {"Korvo.Start", "", plain, R"(unsupported action "Korvo.Start")"},
      {"FILE.READ", "", plain, R"(unsupported action "FILE.READ")"},
      {"file.read ", "", plain, R"(unsupported action "file.read ")"},
      {"", "", plain, R"(unsupported action "")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.payload);
    const auto out = run(makeCommand(c.action, c.payload), c.config);
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(errorOf(out), c.error);
  }
}

// The processor the agent was built for, as system.status names it.
#if defined(__x86_64__)
constexpr const char* kBuiltFor = "amd64";
#elif defined(__aarch64__)
constexpr const char* kBuiltFor = "arm64";
#endif

TEST_F(ExecuteCommandTest, SystemStatusAndProcessList) {
  const auto status = run(makeCommand("system.status", ""));
  EXPECT_FALSE(status.error.has_value());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      status.text, m,
      std::regex(R"(^hostname=([^\n]*)\nplatform=linux/)" + std::string(kBuiltFor) +
                 R"(\ntime=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)\n)")))
      << status.text;
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(m[1].str(), host);
  const auto at = parseRFC3339(m[2].str());
  ASSERT_TRUE(at.has_value());
  EXPECT_LT(std::chrono::abs(Time::now().sub(*at)), 60s);
  // The probe's own lines follow: uname, then df's header.
  EXPECT_NE(status.text.find("Linux"), std::string::npos);
  EXPECT_NE(status.text.find("Filesystem"), std::string::npos);

  const auto ps = run(makeCommand("process.list", ""));
  EXPECT_FALSE(ps.error.has_value()) << errorOf(ps);
  const std::string header = ps.text.substr(0, ps.text.find('\n'));
  for (const char* column : {"PID", "PPID", "USER", "%CPU", "%MEM", "COMMAND"}) {
    EXPECT_NE(header.find(column), std::string::npos) << header;
  }
}

TEST_F(ExecuteAndReportTest, OutcomeIsRecordedThenReported) {
  test::TempDir tmp;
  const std::string marker = tmp.file("ran");
  const auto shell = [](const std::string& line, const std::string& instance = "") {
    return makeCommand("terminal.run", payload({{"command", jsonString(line)}}), instance);
  };
  struct Case {
    const char* name;
    protocol::Command command;
    std::string agentInstance;
    std::string status;
    std::string result;
  } cases[] = {
      {"output then the exit status", shell("printf x; exit 3"), "", "failed",
       "x\nexit status 3"},
      {"failure without output", shell("exit 4"), "", "failed", "exit status 4"},
      {"success", shell("printf ok"), "", "succeeded", "ok"},
      {"command without instance runs on any agent", shell("printf ok"), "inst-a", "succeeded",
       "ok"},
      {"agent without instance runs any command", shell("printf ok", "inst-b"), "", "succeeded",
       "ok"},
      {"instance mismatch is not run", shell("touch " + marker, "inst-b"), "inst-a", "failed",
       "command instance inst-b does not match Agent instance inst-a"},
      {"result cut at 131072 bytes", shell("head -c 131073 /dev/zero | tr '\\0' y"), "",
       "succeeded", std::string(131'072, 'y') + "\n[truncated]"},
      {"unknown action", makeCommand("Korvo.Start", ""), "", "failed",
       R"(unsupported action "Korvo.Start")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter writer;
    RecordingLedger ledger;
    executeAndReport(bounded(), writer, ledger.fn(), c.agentInstance, testConfig(), c.command);
    ASSERT_EQ(ledger.calls.size(), 1u);
    EXPECT_EQ(ledger.calls[0].commandID, "cmd-1");
    EXPECT_EQ(ledger.calls[0].status, c.status);
    EXPECT_TRUE(ledger.calls[0].result == c.result) << ledger.calls[0].result.substr(0, 200);
    ASSERT_EQ(writer.events.size(), 1u);
    EXPECT_TRUE(writer.events[0] == protocol::commandResultMessage("cmd-1", c.status, c.result));
    EXPECT_TRUE(writer.plain.empty());
  }
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

// A result the ledger could not keep is never reported and never followed
// by a restart; a failed report does not stop the restart.
TEST_F(ExecuteAndReportTest, PersistAndReportFailuresAndRestart) {
  ActionTable actions = commandActions();
  actions["agent.upgrade"] = [](const ActionRequest& r) -> CommandOutput {
    if (r.payload.flag("fail")) return {"", Error("stage failed")};
    return {"control binary replaced", std::nullopt};
  };
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> completeFails;
    std::optional<std::string> writeFails;
    std::size_t eventsAttempted;
    bool restarted;
    std::vector<std::string> logs;
  } cases[] = {
      {"recorded and reported", "", {}, {}, 1, true,
       {R"(level=ERROR msg="restart upgraded Agent failed" err="exec format error")"}},
      {"ledger fails", "", "disk full", {}, 0, false,
       {R"(level=ERROR msg="persist command result" command_id=cmd-1 err="disk full")"}},
      {"report fails", "", {}, "websocket closed", 1, true,
       {R"(level=ERROR msg="report command result" command_id=cmd-1 err="websocket closed")",
        R"(msg="restart upgraded Agent failed")"}},
      {"upgrade failed", R"({"fail":true})", {}, {}, 1, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    RecordingWriter writer;
    writer.failWith = c.writeFails;
    RecordingLedger ledger;
    ledger.failWith = c.completeFails;
    bool restarted = false;
    ExecuteOptions options{.actions = &actions, .restartAgent = [&] {
                             restarted = true;
                             return Error("exec format error");
                           }};
    executeAndReport(bounded(), writer, ledger.fn(), "", testConfig(),
                     makeCommand("agent.upgrade", c.payload), options);
    EXPECT_EQ(ledger.calls.size(), 1u);
    EXPECT_EQ(writer.events.size(), c.eventsAttempted);
    EXPECT_EQ(restarted, c.restarted);
    const std::string text = logs.text();
    for (const auto& want : c.logs) EXPECT_NE(text.find(want), std::string::npos) << text;
    if (c.logs.empty()) {
      EXPECT_EQ(text, "");
    }
  }
}

}  // namespace
}  // namespace korvo::agent
