#include "agent/shells.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "support/io_thread.h"
#include "support/scoped_env.h"

namespace korvo::agent {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Keeps what the shells send; can be told to refuse the next sends.
class ShellWriter : public ControlWriter {
 public:
  Result<void> write(const Context&, const JsonFields&) override {
    return fail("blocking write from a shell");
  }
  Result<void> writeEvent(const Context&, const JsonFields&) override {
    return fail("event from a shell");
  }
  net::Task<Result<void>> writeFromLoop(JsonFields message) override {
    std::lock_guard lock(mu_);
    if (failing_) co_return fail("websocket: close sent");
    sent_.push_back(json::parse(encodeFields(message)).as_object());
    changed_.notify_all();
    co_return Result<void>{};
  }

  void refuse() {
    std::lock_guard lock(mu_);
    failing_ = true;
  }
  // The first message of `type` for `id` at or after `from`, waiting for it.
  std::optional<json::object> next(const std::string& type, const std::string& id,
                                   std::size_t* from, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    std::optional<json::object> found;
    const char* key = type == "shell.opened"  ? "shell_opened"
                      : type == "shell.frame" ? "shell_frame"
                                              : "shell_close";
    changed_.wait_for(lock, limit, [&] {
      for (; *from < sent_.size(); ++*from) {
        const auto& m = sent_[*from];
        if (m.at("type") != type.c_str() || m.at(key).at("id") != id.c_str()) continue;
        found = m.at(key).as_object();
        ++*from;
        return true;
      }
      return false;
    });
    return found;
  }
  // All output of the shell `id` until its "shell.close", and that report.
  std::pair<std::string, json::object> outputUntilClosed(const std::string& id) {
    std::string out;
    for (std::size_t i = 0;;) {
      std::unique_lock lock(mu_);
      const bool more = changed_.wait_for(lock, 10s, [&] { return i < sent_.size(); });
      if (!more) return {out, {}};
      const auto m = sent_[i++];
      lock.unlock();
      if (m.at("type") == "shell.frame" && m.at("shell_frame").at("id") == id.c_str()) {
        auto bytes = base64Decode(m.at("shell_frame").at("data_base64").as_string());
        out.append(bytes->begin(), bytes->end());
      }
      if (m.at("type") == "shell.close" && m.at("shell_close").at("id") == id.c_str()) {
        return {out, m.at("shell_close").as_object()};
      }
    }
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<json::object> sent_;
  bool failing_ = false;
};

class AgentShellsTest : public ::testing::Test {
 protected:
  void open(const std::string& id, const std::string& command = "") {
    shells_->open(ctx_, writer_, protocol::ShellOpen{id, 24, 80, command});
  }
  void type(const std::string& id, const std::string& keys) {
    shells_->input(protocol::ShellFrame{id, base64Encode(keys)});
  }
  bool waitForSize(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (shells_->size() != n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    return shells_->size() == n;
  }

  test::IoThread io_;
  Context ctx_ = Context::background().child();
  std::shared_ptr<ShellWriter> writer_ = std::make_shared<ShellWriter>();
  std::shared_ptr<AgentShells> shells_ = AgentShells::create(io_.executor());
};

// A shell opened, typed into (input that is not Base64 or too large is
// dropped), resized, and left with an exit status.
TEST_F(AgentShellsTest, InteractiveShellReportsOutputAndExit) {
  open("s1");
  std::size_t at = 0;
  auto opened = writer_->next("shell.opened", "s1", &at);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->contains("error"));
  shells_->input(protocol::ShellFrame{"s1", "not base64!"});
  type("s1", std::string(kMaxShellInputBytes + 1, 'x'));
  shells_->resize(protocol::ShellResize{"s1", 1, 80});
  shells_->resize(protocol::ShellResize{"s1", 33, 99});
  type("s1", "stty size; echo marker-$((40+2)); exit 3\n");
  auto [output, closed] = writer_->outputUntilClosed("s1");
  EXPECT_NE(output.find("33 99\r\nmarker-42"), std::string::npos) << output;
  EXPECT_EQ(output.find("xxxx"), std::string::npos);
  EXPECT_EQ(closed.at("exit_code"), 3);
  EXPECT_EQ(closed.at("reason"), "exit status 3");
  EXPECT_TRUE(waitForSize(0));
}

// A shell, and whatever is typed into it, runs without the agent's
// enrollment token.
TEST_F(AgentShellsTest, ShellsRunWithoutTheEnrollmentToken) {
  const test::ScopedEnv token("KORVO_ENROLLMENT_TOKEN", "tok-secret");
  const test::ScopedEnv other("KORVO_TEST_OTHER", "kept");
  open("s1", "echo \"[${KORVO_ENROLLMENT_TOKEN-unset} $KORVO_TEST_OTHER]\"");
  auto [command, commandClosed] = writer_->outputUntilClosed("s1");
  EXPECT_NE(command.find("[unset kept]"), std::string::npos) << command;
  EXPECT_EQ(command.find("tok-secret"), std::string::npos) << command;
  EXPECT_FALSE(commandClosed.contains("exit_code")) << commandClosed;

  open("s2");
  type("s2", "env | grep -c tok-secret; echo \"[${KORVO_ENROLLMENT_TOKEN-unset}]\"; exit\n");
  auto [typed, typedClosed] = writer_->outputUntilClosed("s2");
  EXPECT_NE(typed.find("0\r\n[unset]\r\n"), std::string::npos) << typed;
  EXPECT_FALSE(typedClosed.contains("exit_code")) << typedClosed;
}

// Four shells at most, one per ID; a closed one makes room; the end of the
// session closes the rest, each with its report. IDs that are empty or too
// long get no answer.
TEST_F(AgentShellsTest, CapacityIdsAndCloseAll) {
  for (const char* id : {"a", "b", "c", "d"}) open(id);
  ASSERT_TRUE(waitForSize(4));
  std::size_t at = 0;
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(writer_->next("shell.opened", id, &at));
  open("e");
  open("a");
  std::size_t refusals = at;
  for (const char* id : {"e", "a"}) {
    auto refused = writer_->next("shell.opened", id, &refusals);
    ASSERT_TRUE(refused) << id;
    EXPECT_EQ(refused->at("error"), "Agent shell capacity is exhausted");
  }
  EXPECT_EQ(shells_->size(), 4u);

  shells_->close("b");
  std::size_t closes = 0;
  auto killed = writer_->next("shell.close", "b", &closes);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->at("exit_code"), -1);
  EXPECT_EQ(killed->at("reason"), "signal: killed");
  ASSERT_TRUE(waitForSize(3));
  open("e");
  ASSERT_TRUE(waitForSize(4));

  const std::string tooLong(kMaxShellIDBytes + 1, 'x');
  open("");
  open(tooLong);
  for (const std::string& id : {std::string(), tooLong}) {
    std::size_t from = 0;
    EXPECT_FALSE(writer_->next("shell.opened", id, &from, 1s));
  }

  ctx_.cancel();
  shells_->closeAll();
  EXPECT_EQ(shells_->size(), 0u);
  for (const char* id : {"a", "c", "d", "e"}) {
    std::size_t from = 0;
    auto closed = writer_->next("shell.close", id, &from);
    ASSERT_TRUE(closed) << id;
    EXPECT_EQ(closed->at("exit_code"), -1);
  }
}

// A shell that reads nothing for a while gets what the queue and its
// terminal hold; keystrokes beyond that are dropped instead of held.
TEST_F(AgentShellsTest, InputWaitingForTheShellIsBounded) {
  open("s1", "stty raw -echo; echo ready; sleep 2; timeout --foreground 2 cat | wc -c");
  std::size_t at = 0;
  ASSERT_TRUE(writer_->next("shell.opened", "s1", &at));
  for (std::string seen; seen.find("ready") == std::string::npos;) {
    auto frame = writer_->next("shell.frame", "s1", &at);
    ASSERT_TRUE(frame);
    seen += *base64DecodeString(frame->at("data_base64").as_string());
  }
  constexpr std::size_t kFrames = 40;
  const std::string keys(kMaxShellInputBytes, 'k');
  for (std::size_t i = 0; i < kFrames; ++i) type("s1", keys);
  auto [output, closed] = writer_->outputUntilClosed("s1");
  const std::string count = output.substr(output.find("ready") + 5);
  const std::size_t received = std::stoul(count.substr(count.find_first_of("0123456789")));
  EXPECT_GE(received, kMaxShellQueuedInputBytes);
  EXPECT_LT(received, kFrames * kMaxShellInputBytes / 2);
  EXPECT_FALSE(closed.contains("exit_code"));
}

// A shell whose opening cannot be reported is closed at once, silently,
// and nothing it started is left running.
TEST_F(AgentShellsTest, UnreportedOpeningClosesTheShell) {
  const auto running = [] {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      if (readFile(entry.path().string() + "/cmdline").value_or("").find("61.25") !=
          std::string::npos) {
        return true;
      }
    }
    return false;
  };
  writer_->refuse();
  open("s1", "sleep 61.25");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(waitForSize(0));
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(running());
  EXPECT_EQ(writer_->count(), 0u);
}

}  // namespace
}  // namespace korvo::agent
