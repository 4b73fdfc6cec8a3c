// Child processes: the one way every program here starts another program.
// A child gets its arguments, environment and working directory, reads
// /dev/null, and writes standard output and standard error into one pipe,
// so the captured text keeps the order in which it was written. The child
// is bound to a Context: when the context ends, the child (by default its
// whole process group) is killed with SIGKILL.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace korvo {

struct ProcessSpec {
  // A path, or a bare name looked up on PATH (see lookPath).
  std::string program;
  std::vector<std::string> args;  // after the program name
  // KEY=VALUE entries; nullopt inherits this process's environment. Either
  // way without the enrollment token (see SpawnSpec).
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working directory; empty keeps ours
  // A group of its own lets a kill reach everything the child started
  // (a shell's pipelines and background jobs), not just the child.
  bool newProcessGroup = true;
  // Captured bytes beyond this many are read and dropped, so a chatty
  // child neither blocks on a full pipe nor fills our memory. 0: no limit.
  std::size_t maxOutput = 0;
};

struct ProcessResult {
  std::string output;            // standard output and error, interleaved as written
  bool outputTruncated = false;  // maxOutput was reached
  int exitCode = -1;             // -1 when a signal ended the child
  int signal = 0;                // the signal that ended it, or 0
  // Set when the context ended while the child ran, so it was sent SIGKILL.
  std::optional<Error> contextError;

  bool success() const { return exitCode == 0; }
  // How the child ended, as an error: nothing after exit status 0,
  // "exit status 3", "signal: killed", and when the context's kill ended it
  // the context's error wrapped in ("signal: killed: context deadline
  // exceeded"), so isError(err, kDeadlineExceeded) holds.
  std::optional<Error> waitError() const;
};

// How a spawned child is placed among the process groups and sessions.
enum class ProcessPlacement {
  Inherit,     // our group and session
  NewGroup,    // a process group of its own, so one kill reaches its whole tree
  NewSession,  // a session of its own: it outlives us and our group's signals
};

// The lowest layer: one program started with posix_spawn. The child gets
// the three standard descriptors and nothing else — every other descriptor
// of ours is closed in it, so a socket we opened without close-on-exec can
// never be held open by a long-lived child after we are gone. It starts
// with an empty signal mask and default signal actions.
struct SpawnSpec {
  std::string path;               // what to execute, already looked up
  std::vector<std::string> argv;  // argv[0] included
  // KEY=VALUE entries; nullopt inherits this process's environment.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working directory; empty keeps ours
  // Descriptors for the child's standard input, output and error: -1 is
  // /dev/null, kInherit keeps ours.
  static constexpr int kInherit = -2;
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  ProcessPlacement placement = ProcessPlacement::Inherit;
  // A terminal device (a pseudo-terminal's slave side): when set, the
  // child starts a session of its own and opens it as its standard input,
  // output and error, which makes it the session's controlling terminal;
  // the three descriptors above and the placement are then not used.
  std::string terminal;
  // The enrollment token (KORVO_ENROLLMENT_TOKEN) opens a fleet to a new
  // host, so by default no child gets it, whether it inherits our
  // environment or is handed one built from it: commands, shells, Korvo
  // and Docker have no use for it. Only the spawns that start an agent
  // (the launcher's, the control update's restart) pass it on.
  bool passEnrollmentToken = false;
};

// The child's pid; "fork/exec <path>: <reason>" when it could not start.
Result<pid_t> spawnChild(const SpawnSpec& spec);

// A started child bound to a context: when the context ends while the
// child runs, the child (its whole group, when it has one of its own) is
// sent SIGKILL. The pid stays ours until wait() reaps it, so the kill can
// never reach a process that happens to reuse it. An owner that never
// waits kills and reaps the child when it goes away.
class BoundChild {
 public:
  // Fails, without starting anything, when the context has already ended.
  static Result<BoundChild> start(const Context& ctx, const SpawnSpec& spec);
  BoundChild(BoundChild&&) noexcept;
  BoundChild& operator=(BoundChild&&) = delete;
  ~BoundChild();

  pid_t pid() const;
  // Becomes readable once the context's kill has happened.
  int killedFd() const;
  // Blocks until the child ends and reaps it. The result has no output;
  // its contextError is set when the context's kill ended the child.
  ProcessResult wait();

 private:
  struct State;
  BoundChild(std::shared_ptr<State> state, Context ctx);

  std::shared_ptr<State> state_;
  Context ctx_;
  ContextRegistration onDone_;
  bool waited_ = false;
};

// Starts the program, captures its output until every writer of the pipe
// has closed it, and reaps it. The error result is only for a child that
// could not be started; a child that failed is a ProcessResult whose
// waitError() says how, with whatever output it wrote.
Result<ProcessResult> runProcess(const Context& ctx, const ProcessSpec& spec);

// The path of an executable: a name with a "/" is checked as it is, a bare
// name is searched in the absolute directories of PATH. Empty and relative
// entries are skipped: a root agent must not run whatever happens to lie in
// its working directory. Fails with
// `exec: "name": executable file not found in $PATH`.
Result<std::string> lookPath(std::string_view name);

// Raises this process's soft limit of open files to its hard limit, so that
// thousands of connections do not fail on the usual default of 1,024.
void raiseOpenFileLimit();

// The processors this thread may run on: its CPU affinity (what a cpuset,
// `taskset` or a container's `--cpuset-cpus` leaves it), which can be far
// fewer than the machine has. At least 1.
unsigned usableCores();

}  // namespace korvo
