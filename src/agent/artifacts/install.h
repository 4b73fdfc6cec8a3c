// Installing staged artifacts: the managed Korvo binary, replaced while
// Korvo is stopped, and extensions (ZIP archives that become one directory
// under the skill, plugin or application directory), each followed by a
// Korvo start or restart. The previous version waits under a fixed backup
// name until the new one runs, and comes back when it does not.
// Installations of one target are serialised within the agent: they share
// the ".cluster-backup" and ".cluster-new" names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/commands/payload.h"
#include "agent/commands/shell.h"
#include "agent/config.h"
#include "base/context.h"
#include "base/error.h"

namespace korvo::agent {

// Starts, stops or restarts Korvo ("start", "stop", "restart").
using ServiceControl = std::function<CommandOutput(const Context&, std::string_view action)>;

// Largest uncompressed entry of an extension archive.
inline constexpr std::uint64_t kMaxArchiveEntryBytes = 536'870'912;

// The name trimmed of white space, or "" when it is empty, "." or "..",
// or holds a slash or a backslash.
std::string safePackageName(std::string_view name);

// Extracts every entry of the ZIP archive under `destination`; an entry
// that would land outside it, a symbolic link, or an entry over
// `maxEntryBytes` fails the whole extraction (entries written before stay;
// the caller removes the directory). `maxEntryBytes` is for tests.
Result<void> extractZipSafe(const std::string& archive, const std::string& destination,
                            std::uint64_t maxEntryBytes = kMaxArchiveEntryBytes);

// Copies `source` to `destination` + ".cluster-new" with `mode`, then
// renames it over `destination`, which is thus never seen half-written.
Result<void> copyArtifactFile(const std::string& source, const std::string& destination,
                              unsigned mode);

CommandOutput installKorvoBinary(const Context& ctx, const std::string& staged,
                                 const Config& config, const ServiceControl& service);
CommandOutput uninstallKorvoBinary(const Context& ctx, const Config& config,
                                   const ServiceControl& service);
CommandOutput installExtension(const Context& ctx, const Payload& payload,
                               const std::string& staged, const Config& config,
                               const ServiceControl& service);
CommandOutput uninstallExtension(const Context& ctx, const Payload& payload, const Config& config,
                                 const ServiceControl& service);

}  // namespace korvo::agent
