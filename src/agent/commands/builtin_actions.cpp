// The actions that need nothing beyond a shell and the file system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "agent/commands/actions.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/times.h"

namespace korvo::agent {
namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
#error "unsupported processor: name it for system.status"
#endif

CommandOutput failed(Error err) { return {"", std::move(err)}; }
CommandOutput failed(std::string message) { return {"", Error(std::move(message))}; }

// Reads no more than the report can carry, so a huge or endless file (a
// device, a log that grows while we read) costs no more than a small one.
CommandOutput fileRead(const ActionRequest& r) {
  const std::string path = r.payload.string("path");
  if (path.empty()) return failed("payload.path is required");
  // A NUL would end the path early: another file than the one named.
  if (path.find('\0') != std::string::npos) return failed(Error::fromErrno("open " + path, EINVAL));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(Error::fromErrno("open " + path, errno));
  std::string data(kMaxFileReadBytes, '\0');
  std::size_t have = 0;
  while (have < data.size()) {
    const ssize_t n = ::read(fd, data.data() + have, data.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return failed(Error::fromErrno("read " + path, err));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(have);
  return {std::move(data), std::nullopt};
}

// An unsigned octal number of at most 32 bits, no prefix; anything else
// (empty, "0o644", "999", too large) means owner read-write only.
unsigned fileMode(std::string_view text) {
  constexpr unsigned kDefault = 0600;
  if (text.empty()) return kDefault;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return kDefault;
    v = v * 8 + static_cast<std::uint64_t>(c - '0');
    if (v > UINT32_MAX) return kDefault;
  }
  return static_cast<unsigned>(v) & 0777;
}

Result<void> writeWhole(const std::string& path, std::string_view data, unsigned mode) {
  if (path.find('\0') != std::string::npos) return fail(Error::fromErrno("open " + path, EINVAL));
  // The mode applies only when the file is created (and through the
  // umask, as for any file we create); an existing file keeps its own.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(Error::fromErrno("write " + path, err));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(Error::fromErrno("close " + path, errno));
  return {};
}

CommandOutput fileWrite(const ActionRequest& r) {
  std::string content = r.payload.string("content");
  // The content is decoded before the path is looked at, so a bad encoding
  // is what the Manager hears about even when the path is missing too.
  if (const std::string encoded = r.payload.string("content_base64"); !encoded.empty()) {
    auto decoded = base64Decode(encoded);
    if (!decoded) return failed(decoded.error());
    content.assign(asText(*decoded));
  }
  const std::string path = r.payload.string("path");
  if (path.empty()) return failed("payload.path is required");
  const unsigned mode = fileMode(r.payload.string("mode"));
  if (auto made = realFiles().mkdirAll(dirName(path), 0755); !made) return failed(made.error());
  if (auto written = writeWhole(path, content, mode); !written) return failed(written.error());
  return {"wrote " + std::to_string(content.size()) + " bytes to " + path, std::nullopt};
}

CommandOutput serviceList(const ActionRequest& r) {
  if (!lookPath("systemctl")) return shellOutput(r.ctx, "launchctl list | head -200");
  return shellOutput(r.ctx, "systemctl list-units --type=service --all --no-pager | head -200");
}

CommandOutput processList(const ActionRequest& r) {
  return shellOutput(r.ctx, "ps -axo pid,ppid,user,%cpu,%mem,command | head -200");
}

// The line runs exactly as sent: leading blanks and all are the operator's.
CommandOutput terminalRun(const ActionRequest& r) {
  const std::string command = r.payload.string("command");
  if (isSpaceText(command)) return failed("payload.command is required");
  return shellOutput(r.ctx, command);
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Never fails: whatever the probe printed goes in, even when it failed.
CommandOutput systemStatus(const ActionRequest& r) {
  std::string text = "hostname=" + hostName() + "\nplatform=linux/" + kArch +
                     "\ntime=" + formatWholeSeconds(Time::now()) + "\n";
  text += shellOutput(r.ctx, "uname -a; uptime; df -h /").text;
  return {std::move(text), std::nullopt};
}

// Both the operator's switch and an explicit JSON true must agree; a
// string "true" is not confirmation.
ActionHandler powerOperation(std::string commandLine) {
  return [commandLine = std::move(commandLine)](const ActionRequest& r) {
    if (!r.config.AllowPowerOps || !r.payload.flag("confirm")) {
      return failed("power operation requires --allow-power-ops and payload.confirm=true");
    }
    return shellOutput(r.ctx, commandLine);
  };
}

}  // namespace

void addBuiltinActions(ActionTable& table) {
  table["file.read"] = fileRead;
  table["file.write"] = fileWrite;
  table["service.list"] = serviceList;
  table["process.list"] = processList;
  table["terminal.run"] = terminalRun;
  table["system.status"] = systemStatus;
  table["node.reboot"] = powerOperation("shutdown -r now");
  table["node.shutdown"] = powerOperation("shutdown -h now");
}

}  // namespace korvo::agent
