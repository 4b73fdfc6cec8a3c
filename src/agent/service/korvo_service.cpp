#include "agent/service/korvo_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <vector>

#include "agent/service/korvo_watcher.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"

namespace korvo::agent {
namespace {

using namespace std::chrono_literals;

// A child that ignores SIGTERM this long gets SIGKILL.
constexpr auto kStopGrace = 8s;
constexpr auto kStopPoll = 100ms;

CommandOutput failed(Error err) { return {"", std::move(err)}; }
CommandOutput failed(std::string message) { return {"", Error(std::move(message))}; }

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// systemctl and journalctl: their combined output and how they ended.
CommandOutput runTool(const Context& ctx, const std::string& path, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = path;
  spec.args = std::move(args);
  spec.maxOutput = kShellOutputLimit;
  auto r = runProcess(ctx, spec);
  if (!r) return failed(r.error());
  return {std::move(r->output), r->waitError()};
}

// The recorded process: nothing when the file is missing or names no
// usable process; an error only when the file exists but cannot be read.
Result<std::optional<int>> readRecordedProcess(const std::string& pidFile) {
  auto content = readFile(pidFile);
  if (!content) {
    if (isNotFound(content.error())) return std::optional<int>{};
    return fail(content.error());
  }
  return parsePidFile(*content);
}

// Whether the process still exists. A child of ours that has exited stays
// a zombie, which answers signal 0, until someone reaps it; the watcher
// normally does at once, but after the agent re-executed itself no watcher
// is left, so we reap it here (waitpid touches only our own children).
// EPERM means the process exists but is not ours to signal: it is alive,
// and a start must not put a second Korvo beside it.
bool processAlive(int pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Removes the PID file only while it still names `pid`: a new start may
// have recorded another child since this one ended.
void removePidFileOf(const std::string& pidFile, int pid) {
  auto current = readRecordedProcess(pidFile);
  if (current && *current == pid) ::unlink(pidFile.c_str());
}

Result<void> writePidFile(const std::string& path, int pid) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  const std::string text = std::to_string(pid);
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(Error::fromErrno("write " + path, err));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(Error::fromErrno("close " + path, errno));
  return {};
}

CommandOutput localStop(const Context& ctx, const std::string& pidFile) {
  auto recorded = readRecordedProcess(pidFile);
  if (!recorded) return failed(recorded.error());
  if (!*recorded) {
    ::unlink(pidFile.c_str());
    return {"Korvo process already stopped", std::nullopt};
  }
  const int pid = **recorded;
  if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) {
    return failed(Error::fromErrno("signal Korvo process " + std::to_string(pid), errno));
  }
  const auto killAt = std::chrono::steady_clock::now() + kStopGrace;
  for (;;) {
    // A PID file we cannot read right now (not a missing one) proves
    // nothing, so the process does not count as stopped yet.
    const auto again = readFile(pidFile);
    if ((again || isNotFound(again.error())) && !processAlive(pid)) {
      ::unlink(pidFile.c_str());
      return {"Korvo stopped", std::nullopt};
    }
    const auto left = killAt - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) {
      ::kill(pid, SIGKILL);
      ::unlink(pidFile.c_str());
      return {"Korvo stopped after SIGKILL", std::nullopt};
    }
    // The PID file stays: the process may still be running, and the next
    // stop must find it.
    if (ctx.waitFor(std::min<Duration>(kStopPoll, left))) return failed(*ctx.err());
  }
}

CommandOutput localStart(const Config& config) {
  const std::string& pidFile = config.KorvoPIDFile;
  auto recorded = readRecordedProcess(pidFile);
  if (!recorded) return failed(recorded.error());
  if (*recorded && processAlive(**recorded)) return {"Korvo already running", std::nullopt};
  if (isSpaceText(config.KorvoBinary)) {
    return failed("korvo binary is required for local process management");
  }

  int logFd = -1;
  if (!config.KorvoLogFile.empty()) {
    if (auto r = realFiles().mkdirAll(dirName(config.KorvoLogFile), 0755); !r) {
      return failed(r.error());
    }
    // Close-on-exec: only the Korvo child gets it (as its output), not
    // whatever else the agent starts meanwhile.
    logFd = ::open(config.KorvoLogFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (logFd < 0) return failed(Error::fromErrno("open " + config.KorvoLogFile, errno));
  }
  auto closeLog = [&logFd] {
    if (logFd >= 0) ::close(logFd);
    logFd = -1;
  };

  auto path = lookPath(config.KorvoBinary);
  if (!path) {
    closeLog();
    return failed(path.error());
  }
  // A session of its own keeps Korvo out of the agent's process group, so
  // a signal to the agent's group (a terminal's Ctrl-C, a service manager
  // stopping the agent) does not stop Korvo.
  SpawnSpec child;
  child.path = *path;
  child.argv = {config.KorvoBinary, "--config", config.KorvoConfig};
  child.dir = dirName(config.KorvoConfig);
  child.stdoutFd = logFd >= 0 ? logFd : SpawnSpec::kInherit;
  child.stderrFd = child.stdoutFd;
  child.placement = ProcessPlacement::NewSession;
  auto spawned = spawnChild(child);
  if (!spawned) {
    closeLog();
    return failed(spawned.error());
  }
  const pid_t pid = *spawned;

  auto abandon = [&](Error err) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    closeLog();
    return failed(std::move(err));
  };
  if (auto r = realFiles().mkdirAll(dirName(pidFile), 0755); !r) return abandon(r.error());
  if (auto r = writePidFile(pidFile, pid); !r) return abandon(r.error());

  // Korvo has its own copy of the log descriptor. The watcher reaps it
  // when it exits; it lives as long as it likes, past this agent too.
  closeLog();
  KorvoWatcher::instance().watch(pid, [pid, pidFile] { removePidFileOf(pidFile, pid); });
  return {"Korvo started (pid " + std::to_string(pid) + ")", std::nullopt};
}

}  // namespace

std::optional<int> parsePidFile(std::string_view content) {
  const std::string_view t = trimSpace(content);
  long long v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  // pid_t is 32 bits; a larger number names no process, and 1 is init.
  if (v <= 1 || v > 0x7fffffff) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<std::string> systemdTool(std::string_view tool, const ServiceProbes& probes) {
  auto path = lookPath(tool);
  if (!path || !isDirectory(probes.systemdRuntimeDir)) return std::nullopt;
  return *path;
}

CommandOutput manageKorvoService(const Context& ctx, std::string_view action, const Config& config) {
  return manageKorvoService(ctx, action, config, ServiceProbes{});
}

CommandOutput manageKorvoService(const Context& ctx, std::string_view action, const Config& config,
                                 const ServiceProbes& probes) {
  if (action != "start" && action != "stop" && action != "restart") {
    return failed("invalid Korvo service action");
  }
  if (auto systemctl = systemdTool("systemctl", probes)) {
    return runTool(ctx, *systemctl, {std::string(action), config.KorvoService});
  }
  if (!config.KorvoPIDFile.empty()) return manageLocalKorvoProcess(ctx, action, config);
  return failed("Korvo service management is not available on linux");
}

CommandOutput manageLocalKorvoProcess(const Context& ctx, std::string_view action,
                                      const Config& config) {
  if (action == "stop") return localStop(ctx, config.KorvoPIDFile);
  if (action == "start") return localStart(config);
  if (action == "restart") {
    if (auto stopped = localStop(ctx, config.KorvoPIDFile); stopped.error) {
      return failed(*stopped.error);
    }
    return localStart(config);
  }
  return failed("invalid Korvo service action");
}

CommandOutput tailKorvoLogs(const Context& ctx, int lines, const Config& config) {
  return tailKorvoLogs(ctx, lines, config, ServiceProbes{});
}

CommandOutput tailKorvoLogs(const Context& ctx, int lines, const Config& config,
                            const ServiceProbes& probes) {
  if (auto journalctl = systemdTool("journalctl", probes)) {
    return runTool(ctx, *journalctl,
                   {"-u", config.KorvoService, "-n", std::to_string(lines), "--no-pager", "-o",
                    "short-iso"});
  }
  if (isSpaceText(config.KorvoLogFile)) {
    return failed("Korvo logs are unavailable: configure systemd or --korvo-log-file");
  }
  auto text = tailFile(config.KorvoLogFile, lines);
  if (!text) return failed(text.error());
  return {std::move(*text), std::nullopt};
}

Result<std::string> tailFile(const std::string& path, int n) {
  const std::size_t slots = n < 1 ? 1 : static_cast<std::size_t>(n);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::vector<std::string> ring(slots);
  std::size_t count = 0;
  std::string line;
  auto keep = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ring[count % slots] = std::move(line);
    line.clear();
    ++count;
  };
  // A line may use the whole limit only together with its line feed.
  auto tooLong = [&] {
    return fail("read " + path + ": line longer than " + std::to_string(kMaxLogLineBytes) +
                " bytes");
  };
  std::vector<char> buf(64u << 10);
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(Error::fromErrno("read " + path, errno));
    if (got == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const auto lf = chunk.find('\n');
      const std::string_view part = chunk.substr(0, lf);
      if (line.size() + part.size() + (lf == std::string_view::npos ? 0 : 1) > kMaxLogLineBytes) {
        return tooLong();
      }
      line.append(part);
      if (lf == std::string_view::npos) break;
      keep();
      chunk.remove_prefix(lf + 1);
    }
  }
  if (!line.empty()) {
    if (line.size() >= kMaxLogLineBytes) return tooLong();
    keep();
  }

  std::string out;
  const std::size_t kept = std::min(count, slots);
  for (std::size_t i = count - kept; i < count; ++i) {
    if (i != count - kept) out += '\n';
    out += ring[i % slots];
  }
  return out;
}

}  // namespace korvo::agent
