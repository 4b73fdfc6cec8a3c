// Deleting the Korvo data root when an instance is decommissioned. Deleting
// a tree as root is the most destructive thing the agent does, so the path
// must plainly be a data directory, and the purge never reaches into
// another file system mounted below it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvo::agent {

// Lexical clean-up of a path: repeated "/" collapsed, "." elements removed,
// ".." resolved, no trailing "/". An empty path is ".".
std::string cleanPath(std::string_view path);

// Whether `path` lies strictly below `root`, by their cleaned texts (no
// file system access). An entry named "..cache" lies below.
bool pathWithinRoot(std::string_view root, std::string_view path);

// A mount point field of mountinfo with the kernel's escapes (\040 space,
// \011 tab, \012 line feed, \134 backslash) undone in one pass.
std::string unescapeMountInfoPath(std::string_view field);

// The mount points (fifth fields, unescaped) of a mountinfo text, in table
// order; lines of fewer than five fields are skipped.
Result<std::vector<std::string>> parseMountPoints(std::string_view text);
// The mount points of our mount namespace, in table order.
Result<std::vector<std::string>> managedMountPoints(
    const std::string& mountInfoPath = "/proc/self/mountinfo");

// Refuses an empty, relative or root path, then purges with the live mount
// table.
Result<void> purgeManagedDirectory(std::string_view path);

// Refuses when a mount point lies strictly below the path (nothing is
// deleted then). When the path is itself a mount point only its entries go
// and the directory stays; otherwise the whole tree goes. A missing path is
// already purged.
Result<void> purgeManagedDirectoryWithMountPoints(std::string_view path,
                                                  const std::vector<std::string>& mountPoints);

}  // namespace korvo::agent
