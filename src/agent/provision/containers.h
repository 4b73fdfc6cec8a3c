// Korvo node containers on a controller's host, made and removed through
// the Docker command line. Docker is the only record: a container is found
// again by its name, and reused only when its deployment label matches.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/commands/payload.h"
#include "agent/commands/shell.h"
#include "agent/config.h"
#include "base/context.h"

namespace korvo::agent {

// Longest Docker output kept before "\n[truncated]" is added.
inline constexpr std::size_t kDockerOutputLimit = 131'072;

// Runs the configured Docker program with `args`, bound to `ctx`. The text
// is its standard output and error as written; a start failure or a
// non-zero exit is the error "docker <first arg> failed: <how>: <output>".
CommandOutput dockerOutput(const Context& ctx, const std::vector<std::string>& args,
                           const Config& config);

// 1 to 128 bytes, an ASCII letter or digit first, then letters, digits,
// "-", "." and "_".
bool isValidRuntimeName(std::string_view name);

// "instance.provision": starts (or finds again) the node container of a
// deployment; the text is {"container_id", "reused", "runtime_name"}.
CommandOutput provisionKorvoContainer(const Context& ctx, const Payload& payload,
                                      const Config& config);

// "instance.unprovision": removes the container and its state volume, and
// its data volume with "purge_data"; the text is {"data_purged",
// "removed", "runtime_name"}.
CommandOutput unprovisionKorvoContainer(const Context& ctx, const Payload& payload,
                                        const Config& config);

}  // namespace korvo::agent
