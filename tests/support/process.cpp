/*
 * Runs a child process and collects its standard output and standard error on two reader threads.
 * The readers append under the mutex and signal the condition variable, which lets waitForOutput()
 * react while the child still runs. wait() reaps the child, joins the readers and stores the
 * result, after which later waits return that copy and signal() does nothing. The text helpers at
 * the end pick lines and attributes out of collected output.
 */
#include "support/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>

extern char** environ;

namespace korvo::test {

std::string program(const std::string& name) { return std::string(KORVO_BIN_DIR) + "/" + name; }

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const EnvChanges& env) {
  // The child gets this process's environment with `env` applied on top: an entry with a value
  // sets or replaces the variable, one without a value removes it.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) vars[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> envText;
  for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only after envText is complete, since a growing vector could move its
  // strings. The same holds for argText below.
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{path};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argText) argv.push_back(s.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of other children, where a stray write end would
  // hold back end of file. The dup2 copies made for this child do not carry the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child would otherwise inherit the calling thread's signal mask, and a blocked SIGTERM
  // would not reach it.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << path << ": " << std::strerror(rc);
    pid_ = -1;
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return;
  }
  // The parent's write ends are closed by now, so a reader sees end of file once no process holds
  // the other end.
  outThread_ = std::jthread([this, fd = outPipe[0]] { reader(fd, &out_); });
  errThread_ = std::jthread([this, fd = errPipe[0]] { reader(fd, &err_); });
}

void ChildProcess::reader(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    sink->append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  // At zero no more text can come, so waitForOutput() stops before its timeout.
  --openStreams_;
  cv_.notify_all();
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !result_) {
    ::kill(pid_, SIGKILL);
    // Besides reaping the child, this joins the readers while the members they write to still
    // exist.
    wait(std::chrono::seconds(10));
  }
}

// The wait also ends when both streams have closed, so the text is looked for once more to tell a
// match from an ended child.
bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                                 bool stderrToo) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return out_.find(text) != std::string::npos ||
           (stderrToo && err_.find(text) != std::string::npos) || openStreams_ == 0;
  }) && (out_.find(text) != std::string::npos ||
         (stderrToo && err_.find(text) != std::string::npos));
}

void ChildProcess::signal(int sig) {
  // Once the child is reaped its pid may belong to another process, so a stored result blocks the
  // signal.
  if (pid_ > 0 && !result_) ::kill(pid_, sig);
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (result_) return *result_;
  ProcessResult r;
  if (pid_ <= 0) return r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // WNOHANG returns at once, so the loop can check the deadline between its 10 ms sleeps.
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "process " << pid_ << " did not end in time; killing it";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  // The readers are joined before the lock is taken, because they need mu_ to finish; joining
  // under it would deadlock. After the joins the output is complete.
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
  std::lock_guard lock(mu_);
  r.out = out_;
  r.err = err_;
  result_ = r;
  return r;
}

std::string ChildProcess::out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::err() {
  std::lock_guard lock(mu_);
  return err_;
}

ProcessResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         const EnvChanges& env, std::chrono::milliseconds timeout) {
  ChildProcess child(path, args, env);
  return child.wait(timeout);
}

// Returns the whole line around the first `marker`, without its newline: for "a\nb x\nc" and "x",
// start is 2 and end is 5, giving "b x". A missing marker gives an empty string.
std::string logLine(const std::string& output, std::string_view marker) {
  const auto at = output.find(marker);
  if (at == std::string::npos) return {};
  const auto newline = output.rfind('\n', at);
  const auto start = newline == std::string::npos ? 0 : newline + 1;
  const auto end = output.find('\n', at);
  return output.substr(start, end == std::string::npos ? end : end - start);
}

// The space in the needle stops "port" from matching inside "report=", and means a key at the very
// start of the line is not found. In `x msg="say \"hi\"" n=1`, the key msg gives `say "hi"` and n
// gives `1`.
std::string logAttr(std::string_view line, std::string_view key) {
  const std::string needle = " " + std::string(key) + "=";
  const auto at = line.find(needle);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + needle.size());
  if (rest.empty() || rest[0] != '"') return std::string(rest.substr(0, rest.find(' ')));
  std::string out;
  for (std::size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
    // A backslash is dropped and the next character kept as it is, so an escaped quote does not
    // end the value.
    if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
    out += rest[i];
  }
  return out;
}

}  // namespace korvo::test
