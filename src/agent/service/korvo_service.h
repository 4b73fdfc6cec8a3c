// Starting, stopping and restarting the local Korvo application, through
// systemd where the host runs it, or as a child process recorded in a PID
// file; and reading its logs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/commands/shell.h"
#include "agent/config.h"
#include "base/context.h"

namespace korvo::agent {

// How we decide that systemd manages this host. A systemctl binary alone
// proves nothing: container images often ship one while PID 1 is something
// else, and then every systemctl call fails. systemd creates its runtime
// directory at boot, so only the binary together with that directory means
// systemd is really there. Tests point the directory elsewhere.
struct ServiceProbes {
  std::string systemdRuntimeDir = "/run/systemd/system";
};

// The path of `tool` (systemctl, journalctl) when it is on PATH and the host
// was booted with systemd; nothing otherwise.
std::optional<std::string> systemdTool(std::string_view tool, const ServiceProbes& probes);

// action: "start", "stop" or "restart". Text is the command's output or the
// fallback's message; the error is set on failure.
CommandOutput manageKorvoService(const Context& ctx, std::string_view action, const Config& config);
CommandOutput manageKorvoService(const Context& ctx, std::string_view action, const Config& config,
                                 const ServiceProbes& probes);

// The fallback without systemd: the Korvo binary run as our child, its
// process ID in the `korvo-pid-file`, its output in the `korvo-log-file`.
// The child is not bound to `ctx`: it outlives the command and this agent
// process. `ctx` bounds only the wait of a stop.
CommandOutput manageLocalKorvoProcess(const Context& ctx, std::string_view action,
                                      const Config& config);

// A PID file's content as a process ID: the trimmed text as a whole number
// greater than 1, else nothing (empty, garbage, 0, 1, negative).
std::optional<int> parsePidFile(std::string_view content);

// The last `lines` lines of the Korvo log (1 to 1000, clamped by the caller).
CommandOutput tailKorvoLogs(const Context& ctx, int lines, const Config& config);
CommandOutput tailKorvoLogs(const Context& ctx, int lines, const Config& config,
                            const ServiceProbes& probes);

// Longest line tailFile reads, line feed included; a longer one fails.
inline constexpr std::size_t kMaxLogLineBytes = 2u << 20;

// The last n (at least 1) lines of a file, joined by line feeds.
Result<std::string> tailFile(const std::string& path, int n);

}  // namespace korvo::agent
