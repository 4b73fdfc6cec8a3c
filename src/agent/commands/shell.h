// How the agent runs a shell command line, and the text-plus-error shape
// that every command action returns.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace korvo::agent {

// What an action produced. A failing action may return a text as well as
// an error; the report uses both.
struct CommandOutput {
  std::string text;
  std::optional<Error> error;
};

// More output than this from one shell command is dropped: reports carry
// at most 128 KiB anyway, and a runaway command must not fill our memory.
inline constexpr std::size_t kShellOutputLimit = 8u << 20;

// Runs `commandLine` with "/bin/bash -lc" (or "/bin/sh -lc" when bash is
// missing), the login shell giving commands the host's usual PATH. The
// text is standard output and error as written; the error names the exit
// status or the signal, and the context's error when its end killed the
// shell and everything it started.
CommandOutput shellOutput(const Context& ctx, std::string_view commandLine);

}  // namespace korvo::agent
