#include "rootshell/rootshell.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/io_thread.h"

namespace korvo::rootshell {
namespace {

using namespace std::chrono_literals;

class RootShellTest : public ::testing::Test {
 protected:
  std::shared_ptr<Session> start(std::string_view command, Size size = {},
                                 const Context& ctx = Context::background()) {
    auto s = rootshell::start(io_.executor(), ctx, command, size);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s.value_or(nullptr);
  }

  // Everything the shell writes until its terminal ends.
  std::string readAll(Session& s) {
    return io_.run([](Session& shell) -> net::Task<std::string> {
      std::string all;
      for (;;) {
        auto chunk = co_await shell.read(32768);
        if (!chunk) co_return all;
        all += *chunk;
      }
    }(s));
  }

  // Output until `want` has appeared.
  std::string readUntil(Session& s, const std::string& want) {
    return io_.run([](Session& shell, std::string w) -> net::Task<std::string> {
      std::string seen;
      while (seen.find(w) == std::string::npos) {
        auto chunk = co_await shell.read(32768);
        if (!chunk) break;
        seen += *chunk;
      }
      co_return seen;
    }(s, want));
  }

  void type(Session& s, const std::string& keys) {
    auto w = io_.run(s.write(keys));
    ASSERT_TRUE(w.has_value()) << w.error().message();
    EXPECT_EQ(*w, keys.size());
  }

  std::optional<ShellResult> result(Session& s, Duration limit = 5s) {
    return io_.run(s.done(limit));
  }

  test::IoThread io_;
};

// How a command ends: its output, exit code and reason.
TEST_F(RootShellTest, CommandsEndWithTheirStatus) {
  struct Case {
    std::string command;
    std::string output;
    int exitCode;
    std::string reason;
  };
  const Case cases[] = {
      {"echo hello", "hello\r\n", 0, ""},
      {"echo failing; exit 3", "failing\r\n", 3, "exit status 3"},
      {"kill -TERM $$", "", -1, "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto shell = start(c.command);
    ASSERT_TRUE(shell);
    EXPECT_EQ(readAll(*shell), c.output);
    auto r = result(*shell);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ExitCode, c.exitCode);
    EXPECT_EQ(r->Err ? r->Err->message() : "", c.reason);
    EXPECT_TRUE(io_.run(shell->close()).has_value());
  }
}

// The shell's surroundings: its terminal is its controlling terminal, of
// the size asked for (or 30x120), with TERM and COLORTERM set.
TEST_F(RootShellTest, TerminalSizeAndEnvironment) {
  const std::string probe =
      "stty size; echo \"$TERM $COLORTERM\"; exec 3</dev/tty && echo controlling";
  auto sized = start(probe, Size{24, 80});
  ASSERT_TRUE(sized);
  EXPECT_EQ(readAll(*sized), "24 80\r\nxterm-256color truecolor\r\ncontrolling\r\n");
  auto defaults = start("stty size", Size{0, 0});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(readAll(*defaults), "30 120\r\n");
}

// An interactive login shell: typed commands run, a resize shows in
// `stty size`, sizes out of range change nothing, and `exit` ends it.
TEST_F(RootShellTest, InteractiveShellResizesAndExits) {
  auto shell = start("", Size{24, 80});
  ASSERT_TRUE(shell);
  type(*shell, "stty size; echo marker-$((40+2))\n");
  EXPECT_NE(readUntil(*shell, "marker-42").find("24 80"), std::string::npos);

  for (const Size bad : {Size{1, 80}, Size{600, 80}, Size{24, 1}, Size{24, 501}}) {
    auto r = io_.run(shell->resize(bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "terminal size is outside the supported range");
  }
  ASSERT_TRUE(io_.run(shell->resize(Size{40, 100})).has_value());
  type(*shell, "stty size; echo marker-$((40+3))\n");
  EXPECT_NE(readUntil(*shell, "marker-43").find("40 100"), std::string::npos);

  type(*shell, "exit 5\n");
  readAll(*shell);
  auto r = result(*shell);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ExitCode, 5);
}

// A shell that prints a lot and exits at once: all of it arrives, none
// lost to the terminal being closed at the exit.
TEST_F(RootShellTest, LastOutputOfAnEndingShellArrivesInFull) {
  for (int round = 0; round < 5; ++round) {
    auto shell = start("head -c 200000 /dev/zero | tr '\\0' x; echo; echo the-end");
    ASSERT_TRUE(shell);
    const std::string all = readAll(*shell);
    EXPECT_EQ(all, std::string(200000, 'x') + "\r\nthe-end\r\n") << all.size();
  }
}

// A background child holding the terminal does not keep the reading open
// for ever, and closing the shell leaves no process behind.
TEST_F(RootShellTest, BackgroundChildDoesNotHoldTheShellOpen) {
  auto shell = start("sleep 60 & echo $!");
  ASSERT_TRUE(shell);
  const auto started = std::chrono::steady_clock::now();
  const std::string out = readAll(*shell);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const pid_t child = std::stoi(out);
  auto r = result(*shell);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_TRUE(io_.run(shell->close()).has_value());
  // The terminal's end hangs up on the background child.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (::kill(child, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(::kill(child, 0), 0) << "pid " << child << " still runs";
}

// The context's end kills the shell, which reports the signal. Close hangs
// up on a running one; reads and writes fail afterwards.
TEST_F(RootShellTest, ContextEndAndCloseStopTheShell) {
  const Context ctx = Context::background().child();
  auto killed = start("sleep 60", {}, ctx);
  ASSERT_TRUE(killed);
  EXPECT_FALSE(result(*killed, 200ms));
  ctx.cancel();
  auto r = result(*killed);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ExitCode, -1);
  ASSERT_TRUE(r->Err);
  EXPECT_EQ(r->Err->message(), "signal: killed");

  auto hungUp = start("");
  ASSERT_TRUE(hungUp);
  ASSERT_TRUE(io_.run(hungUp->close()).has_value());
  EXPECT_TRUE(io_.run(hungUp->close()).has_value());
  auto ended = result(*hungUp);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ExitCode, -1);
  EXPECT_FALSE(io_.run(hungUp->read(100)).has_value());
  EXPECT_FALSE(io_.run(hungUp->write("ls\n")).has_value());
  EXPECT_FALSE(rootshell::start(io_.executor(), ctx, "true", {}).has_value());
}

}  // namespace
}  // namespace korvo::rootshell
