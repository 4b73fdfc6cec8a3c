// Starting, stopping and restarting the local Korvo application, through
// systemd where the host runs it, or as a child process recorded in a PID
// file; and reading its logs.
#pragma once

#include <string>
#include <string_view>

#include "agent/commands/shell.h"
#include "agent/config.h"
#include "base/context.h"

namespace korvo::agent {

// action: "start", "stop" or "restart". Text is the command's output or the
// fallback's message; the error is set on failure.
CommandOutput manageKorvoService(const Context& ctx, std::string_view action, const Config& config);

// The last `lines` lines of the Korvo log (1 to 1000, clamped by the caller).
CommandOutput tailKorvoLogs(const Context& ctx, int lines, const Config& config);

// The last n (at least 1) lines of a file, joined by line feeds.
Result<std::string> tailFile(const std::string& path, int n);

}  // namespace korvo::agent
