#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/strings.h"

extern char** environ;

namespace korvo {
namespace {

// After the kill, how long we keep reading for the pipe to close. Only a
// process outside the killed group (one that left it, or any descendant
// when the child shares our group) can hold the pipe open past the kill;
// we stop waiting for it rather than hang.
constexpr auto kDrainAfterKill = std::chrono::seconds(2);

constexpr std::string_view kEnrollmentTokenVariable = "KORVO_ENROLLMENT_TOKEN";

}  // namespace

// Shared with the context callback, which can run on another thread at any
// moment until the child is reaped, and even a little after.
struct BoundChild::State {
  std::mutex mu;
  pid_t pid = -1;
  bool group = false;
  bool reaped = false;  // from here on the pid may belong to someone else
  bool killed = false;
  int wakeFd = -1;  // eventfd: tells a reading loop that we killed

  ~State() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void kill() {
    std::lock_guard lock(mu);
    if (reaped || killed) return;
    killed = true;
    // Until it is reaped the child is at worst a zombie, so neither its pid
    // nor its group ID can have been reused.
    ::kill(group ? -pid : pid, SIGKILL);
    const std::uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }
};

namespace {

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&a_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&a_); }
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&a_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a_); }
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& s : texts) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string signalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  std::string s(d);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool isEnrollmentToken(std::string_view entry) {
  const std::size_t n = kEnrollmentTokenVariable.size();
  return entry.starts_with(kEnrollmentTokenVariable) && (entry.size() == n || entry[n] == '=');
}

bool isExecutableFile(const std::string& path, int& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
    return false;
  }
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    err = errno;
    return false;
  }
  return true;
}

void appendBounded(std::string& out, bool& truncated, const char* data, std::size_t n,
                   std::size_t max) {
  if (max > 0 && out.size() + n > max) {
    out.append(data, max - out.size());
    truncated = true;
    return;
  }
  out.append(data, n);
}

// Reads the pipe to its end. Once the kill has happened, reading goes on
// only for the bounded drain time.
void readOutput(int readFd, int wakeFd, std::size_t max, std::string& out, bool& truncated) {
  pollfd fds[2] = {{readFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  std::optional<std::chrono::steady_clock::time_point> giveUpAt;
  char buf[32768];
  for (;;) {
    int timeoutMs = -1;
    if (giveUpAt) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *giveUpAt - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      timeoutMs = static_cast<int>(left.count());
    }
    const int n = ::poll(fds, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) {
      std::uint64_t v = 0;
      (void)!::read(wakeFd, &v, sizeof v);
      fds[1].fd = -1;  // poll ignores negative descriptors
      giveUpAt = std::chrono::steady_clock::now() + kDrainAfterKill;
    }
    if (fds[0].revents != 0) {
      const ssize_t got = ::read(readFd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return;
      if (truncated) continue;
      appendBounded(out, truncated, buf, static_cast<std::size_t>(got), max);
    }
  }
}

}  // namespace

std::optional<Error> ProcessResult::waitError() const {
  if (exitCode == 0) return std::nullopt;
  const std::string how =
      signal != 0 ? "signal: " + signalName(signal) : "exit status " + std::to_string(exitCode);
  // Only our SIGKILL is the context's doing; an exit status is the child's.
  if (contextError && signal == SIGKILL) return contextError->wrap(how);
  return Error(how);
}

Result<std::string> lookPath(std::string_view name) {
  const std::string n(name);
  int err = 0;
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n, err)) return n;
    return fail(Error::fromErrno("exec: " + quote(n), err));
  }
  if (!n.empty()) {
    const char* env = std::getenv("PATH");
    const std::string_view path = env != nullptr ? env : "";
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find(':', start);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view dir = path.substr(start, end - start);
      start = end + 1;
      if (dir.empty() || dir.front() != '/') continue;
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += n;
      if (isExecutableFile(candidate, err)) return candidate;
    }
  }
  return fail("exec: " + quote(n) + ": executable file not found in $PATH");
}

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

Result<pid_t> spawnChild(const SpawnSpec& spec) {
  // The kernel takes C strings: a NUL inside one would cut a path, an
  // argument or a variable short and run something else than was asked.
  const auto hasNul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  bool cut = hasNul(spec.path) || hasNul(spec.dir) || hasNul(spec.terminal);
  for (const auto& a : spec.argv) cut = cut || hasNul(a);
  if (spec.env) {
    for (const auto& e : *spec.env) cut = cut || hasNul(e);
  }
  if (cut) return fail(Error::fromErrno("fork/exec " + spec.path, EINVAL));
  std::vector<std::string> argText = spec.argv;
  std::vector<char*> argv = pointers(argText);
  std::vector<std::string> envText;
  std::vector<char*> envp;
  const bool ownEnvironment = spec.env.has_value() || !spec.passEnrollmentToken;
  if (spec.env) {
    envText = *spec.env;
  } else if (ownEnvironment) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) envText.emplace_back(*e);
  }
  if (!spec.passEnrollmentToken) std::erase_if(envText, isEnrollmentToken);
  if (ownEnvironment) envp = pointers(envText);

  FileActions actions;
  const std::pair<int, int> standard[] = {
      {spec.stdinFd, STDIN_FILENO}, {spec.stdoutFd, STDOUT_FILENO}, {spec.stderrFd, STDERR_FILENO}};
  if (!spec.terminal.empty()) {
    // The session starts before the file actions run, so opening the
    // terminal (without O_NOCTTY) makes it the controlling one.
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, spec.terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(actions.get(), STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), STDIN_FILENO, STDERR_FILENO);
  }
  for (const auto& [from, to] : standard) {
    if (from == SpawnSpec::kInherit || !spec.terminal.empty()) continue;
    if (from < 0) {
      posix_spawn_file_actions_addopen(actions.get(), to, "/dev/null",
                                       to == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(actions.get(), from, to);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(actions.get(), spec.dir.c_str());

  SpawnAttr attr;
  // Our threads may block signals (SIGINT and SIGTERM go to a signal
  // thread) or ignore them; the child starts with the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.placement == ProcessPlacement::NewSession || !spec.terminal.empty()) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (spec.placement == ProcessPlacement::NewGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attr.get(), 0);
  }
  posix_spawnattr_setflags(attr.get(), flags);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, spec.path.c_str(), actions.get(), attr.get(), argv.data(),
                               ownEnvironment ? envp.data() : environ);
  if (rc != 0) return fail(Error::fromErrno("fork/exec " + spec.path, rc));
  return pid;
}

Result<ProcessResult> runProcess(const Context& ctx, const ProcessSpec& spec) {
  if (auto err = ctx.err()) return fail(*err);
  auto path = lookPath(spec.program);
  if (!path) return fail(path.error());
  if (!spec.dir.empty()) {
    struct stat st {};
    if (::stat(spec.dir.c_str(), &st) != 0) {
      return fail(Error::fromErrno("chdir " + spec.dir, errno));
    }
    if (!S_ISDIR(st.st_mode)) return fail(Error::fromErrno("chdir " + spec.dir, ENOTDIR));
  }

  int pipeFds[2];
  // Close-on-exec, so children that other threads start meanwhile never
  // hold our pipe and keep us from seeing its end.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe", errno));
  Fd readEnd(pipeFds[0]);
  Fd writeEnd(pipeFds[1]);

  SpawnSpec child;
  child.path = *path;
  child.argv.push_back(spec.program);
  child.argv.insert(child.argv.end(), spec.args.begin(), spec.args.end());
  child.env = spec.env;
  child.dir = spec.dir;
  child.stdoutFd = writeEnd.get();
  child.stderrFd = writeEnd.get();
  child.placement = spec.newProcessGroup ? ProcessPlacement::NewGroup : ProcessPlacement::Inherit;
  auto started = BoundChild::start(ctx, child);
  writeEnd.reset();
  if (!started) return fail(started.error());

  std::string output;
  bool truncated = false;
  readOutput(readEnd.get(), started->killedFd(), spec.maxOutput, output, truncated);
  readEnd.reset();
  ProcessResult result = started->wait();
  result.output = std::move(output);
  result.outputTruncated = truncated;
  return result;
}

BoundChild::BoundChild(std::shared_ptr<State> state, Context ctx)
    : state_(std::move(state)), ctx_(std::move(ctx)) {
  onDone_ = ctx_.onDone([state = state_] { state->kill(); });
}

BoundChild::BoundChild(BoundChild&&) noexcept = default;

BoundChild::~BoundChild() {
  if (state_ && !waited_) {
    state_->kill();
    (void)wait();
  }
}

Result<BoundChild> BoundChild::start(const Context& ctx, const SpawnSpec& spec) {
  if (auto err = ctx.err()) return fail(*err);
  auto state = std::make_shared<State>();
  state->group = spec.placement != ProcessPlacement::Inherit;
  state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wakeFd < 0) return fail(Error::fromErrno("eventfd", errno));
  auto pid = spawnChild(spec);
  if (!pid) return fail(pid.error());
  state->pid = *pid;
  return BoundChild(std::move(state), ctx);
}

pid_t BoundChild::pid() const { return state_->pid; }

int BoundChild::killedFd() const { return state_->wakeFd; }

ProcessResult BoundChild::wait() {
  ProcessResult result;
  if (waited_) return result;
  waited_ = true;
  const pid_t pid = state_->pid;
  // Wait without reaping first: the pid stays ours while the callback may
  // still kill it, and is released only once the callback can no longer.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(state_->mu);
    state_->reaped = true;
    if (state_->killed) result.contextError = ctx_.err();
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  onDone_.reset();
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace korvo
