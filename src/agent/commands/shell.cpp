#include "agent/commands/shell.h"

#include <sys/stat.h>

#include "base/process.h"

namespace korvo::agent {

CommandOutput shellOutput(const Context& ctx, std::string_view commandLine) {
  struct stat st {};
  const char* shell = ::stat("/bin/bash", &st) == 0 ? "/bin/bash" : "/bin/sh";
  auto r = runProcess(ctx, {.program = shell,
                            .args = {"-lc", std::string(commandLine)},
                            .newProcessGroup = true,
                            .maxOutput = kShellOutputLimit});
  if (!r) return {"", r.error()};
  return {std::move(r->output), r->waitError()};
}

}  // namespace korvo::agent
