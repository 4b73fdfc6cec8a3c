#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

// Every child in these tests is bounded by this, so no test can hang.
Context bounded() { return Context::background().withTimeout(20s); }

std::string errorText(const ProcessResult& r) {
  auto err = r.waitError();
  return err ? err->message() : "";
}

bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A killed orphan may linger as a zombie until its new parent reaps it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool waitGone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

int openFdCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) != nullptr ? buf : p;
}

TEST(RunProcessTest, OutputExitAndEnvironment) {
  test::TempDir tmp;
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::vector<std::string>> env;
    std::string dir;
    std::string output;
    std::string error;
  } cases[] = {
      {"stdout and stderr interleave as written", "echo a; echo b >&2; echo c", {}, "",
       "a\nb\nc\n", ""},
      {"exit status with partial output", "printf partial; exit 3", {}, "", "partial",
       "exit status 3"},
      {"a signal of its own", "echo before; kill -TERM $$", {}, "", "before\n",
       "signal: terminated"},
      {"environment replaced", "echo \"$GREETING ${HOME-unset}\"",
       std::vector<std::string>{"GREETING=hi there"}, "", "hi there unset\n", ""},
      {"working directory", "pwd -P", {}, tmp.path(), realPath(tmp.path()) + "\n", ""},
      {"stdin is empty", "cat; echo done", {}, "", "done\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec{.program = "sh", .args = {"-c", c.script}, .env = c.env, .dir = c.dir};
    auto r = runProcess(bounded(), spec);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->output, c.output);
    EXPECT_EQ(errorText(*r), c.error);
    EXPECT_FALSE(r->contextError.has_value());
  }
}

TEST(RunProcessTest, StartFailures) {
  test::TempDir tmp;
  const Context ended = Context::background().child();
  ended.cancel();
  struct Case {
    const char* name;
    ProcessSpec spec;
    Context ctx;
    std::string error;
  } cases[] = {
      {"bare name not on PATH", {.program = "korvo-no-such-tool"}, bounded(),
       "exec: \"korvo-no-such-tool\": executable file not found in $PATH"},
      {"missing path", {.program = tmp.file("missing")}, bounded(),
       "exec: \"" + tmp.file("missing") + "\": No such file or directory"},
      {"directory as program", {.program = tmp.path()}, bounded(),
       "exec: \"" + tmp.path() + "\": Is a directory"},
      {"missing working directory", {.program = "true", .dir = tmp.file("nowhere")}, bounded(),
       "chdir " + tmp.file("nowhere") + ": No such file or directory"},
      {"context already ended", {.program = "true"}, ended, "context canceled"},
      // The kernel would see a shorter argument than was given.
      {"NUL in an argument", {.program = "/bin/echo", .args = {std::string("a\0b", 3)}},
       bounded(), "fork/exec /bin/echo: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runProcess(c.ctx, c.spec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// A shell that starts a long sleep in the background and waits: the kill
// must end the call quickly; with a process group of its own the sleep dies
// too, without one it survives and only the reading gives up on it.
TEST(RunProcessTest, ContextEndKillsChild) {
  struct Case {
    const char* name;
    bool newGroup;
    bool cancel;  // cancelled from another thread, else a deadline
    std::string error;
    bool grandchildDies;
  } cases[] = {
      {"deadline, own group", true, false, "signal: killed: context deadline exceeded", true},
      {"cancel, shared group", false, true, "signal: killed: context canceled", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Context parent = bounded();
    const Context ctx = c.cancel ? parent.child() : parent.withTimeout(300ms);
    std::jthread canceller;
    if (c.cancel) {
      canceller = std::jthread([ctx] {
        std::this_thread::sleep_for(300ms);
        ctx.cancel();
      });
    }
    ProcessSpec spec{.program = "/bin/sh",
                     .args = {"-c", "sleep 30 & echo $!; wait"},
                     .newProcessGroup = c.newGroup};
    const auto start = std::chrono::steady_clock::now();
    auto r = runProcess(ctx, spec);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_LT(took, 8s);
    EXPECT_EQ(r->signal, SIGKILL);
    EXPECT_EQ(errorText(*r), c.error);
    EXPECT_TRUE(r->waitError()->is(c.cancel ? kCanceled : kDeadlineExceeded));

    const pid_t grandchild = std::atoi(r->output.c_str());
    ASSERT_GT(grandchild, 0) << r->output;
    if (c.grandchildDies) {
      EXPECT_TRUE(waitGone(grandchild));
    } else {
      EXPECT_FALSE(processGone(grandchild));
      ::kill(grandchild, SIGKILL);
    }
  }
}

TEST(RunProcessTest, ReapsChildClosesPipesAndBoundsOutput) {
  const int fdsBefore = openFdCount();
  auto r = runProcess(bounded(), {.program = "sh", .args = {"-c", "echo $$"}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(openFdCount(), fdsBefore);
  const pid_t child = std::atoi(r->output.c_str());
  ASSERT_GT(child, 0);
  // Reaped, not a zombie: the pid no longer exists at all.
  EXPECT_NE(::kill(child, 0), 0);
  EXPECT_EQ(errno, ESRCH);

  // Past the limit the output is dropped but still read, so the child
  // finishes instead of blocking on a full pipe.
  auto big = runProcess(bounded(), {.program = "sh",
                                    .args = {"-c", "head -c 1000000 /dev/zero; echo end >&2"},
                                    .maxOutput = 10});
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->output, std::string(10, '\0'));
  EXPECT_TRUE(big->outputTruncated);
  EXPECT_EQ(big->exitCode, 0);
}

// A child holds only standard input, output and error, whatever we have
// open without close-on-exec (Asio's sockets among them).
TEST(RunProcessTest, ChildInheritsOnlyTheStandardDescriptors) {
  const int leakedSocket = ::socket(AF_INET, SOCK_STREAM, 0);
  const int leakedFile = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leakedSocket, 3);
  ASSERT_GE(leakedFile, 3);
  auto r = runProcess(bounded(), {.program = "sh", .args = {"-c", "ls /proc/$$/fd; true"}});
  ::close(leakedSocket);
  ::close(leakedFile);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->output, "0\n1\n2\n");
}

// The enrollment token reaches a child only when the spawn asks for it,
// whether the child inherits our environment or is handed one; the rest
// of the environment, names that merely begin alike included, is the
// child's either way.
TEST(SpawnChildTest, EnrollmentTokenOnlyWhenPassed) {
  const test::ScopedEnv token("KORVO_ENROLLMENT_TOKEN", "tok-secret");
  const test::ScopedEnv other("KORVO_TEST_OTHER", "kept");
  using Env = std::vector<std::string>;
  const Env given{"KORVO_ENROLLMENT_TOKEN=tok-given", "KORVO_ENROLLMENT_TOKENS=alike",
                  "KORVO_TEST_OTHER=given", "KORVO_ENROLLMENT_TOKEN"};
  struct Case {
    const char* name;
    std::optional<Env> env;
    bool pass;
    std::string seen;
  } cases[] = {
      {"inherited", std::nullopt, false, "unset unset kept"},
      {"handed over", given, false, "unset alike given"},
      {"inherited and passed", std::nullopt, true, "tok-secret unset kept"},
      {"handed over and passed", given, true, "tok-given alike given"},
  };
  test::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = tmp.file(std::string(c.name) + ".out");
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    SpawnSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"sh", "-c",
                 "echo \"${KORVO_ENROLLMENT_TOKEN-unset} ${KORVO_ENROLLMENT_TOKENS-unset} "
                 "${KORVO_TEST_OTHER-unset}\""};
    spec.env = c.env;
    spec.stdoutFd = fd;
    spec.passEnrollmentToken = c.pass;
    auto child = BoundChild::start(bounded(), spec);
    ::close(fd);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    EXPECT_TRUE(child->wait().success());
    EXPECT_EQ(readFile(out).value_or(""), c.seen + "\n");
  }
}

TEST(LookPathTest, SearchesAbsolutePathEntriesForExecutables) {
  test::TempDir tmp;
  test::writeTextFile(tmp.file("korvo-tool"), "#!/bin/sh\n", 0755);
  test::writeTextFile(tmp.file("korvo-plain"), "data\n", 0644);
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", ("relative:" + tmp.path() + ":/bin").c_str(), 1);
  auto tool = lookPath("korvo-tool");
  auto plain = lookPath("korvo-plain");
  auto sh = lookPath("sh");
  ::setenv("PATH", saved.c_str(), 1);

  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(*tool, tmp.file("korvo-tool"));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message(),
            "exec: \"korvo-plain\": executable file not found in $PATH");
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ(*sh, "/bin/sh");
}

// The cores counted are those the thread may run on, as a cpuset or
// `taskset` leaves them, not the machine's.
TEST(UsableCoresTest, FollowTheThreadsAffinity) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(usableCores(), static_cast<unsigned>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(usableCores(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
}

}  // namespace
}  // namespace korvo
