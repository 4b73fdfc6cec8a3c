// Files replaced whole and atomically: a temporary file in the same
// directory (mode 0600), written, flushed to disk, renamed over the target,
// then the directory flushed. Every step goes through a FileLayer so tests
// can make any single step fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo {

class FileLayer {
 public:
  virtual ~FileLayer() = default;
  // Creates `dir` and its missing ancestors, flushing the parent of each
  // directory it creates (through fsyncDir), so that they survive a power
  // loss as the files later written into them do.
  virtual Result<void> mkdirAll(const std::string& dir, unsigned mode);
  // Opens a new file for writing with mode 0600. A "*" in `name` is
  // replaced by a random number and the name retried until it is new;
  // without "*" the file is created or truncated. Returns the path.
  virtual Result<std::string> createTemp(const std::string& dir, const std::string& name,
                                         int& fd);
  virtual Result<void> write(int fd, std::string_view data);
  virtual Result<void> fsync(int fd);
  virtual Result<void> close(int fd);
  virtual Result<void> rename(const std::string& from, const std::string& to);
  virtual Result<void> fsyncDir(const std::string& dir);
  virtual void remove(const std::string& path);
};

FileLayer& realFiles();

// Writes all of `data` to `fd`, however many calls it takes; `what` names
// the failed write in the error ("write PATH").
Result<void> writeAll(int fd, std::string_view data, std::string_view what);
// Copies `source` into `destination`, opened write-only with O_CREAT,
// `extraFlags` (O_TRUNC or O_EXCL) and `mode`, then flushes it to disk and
// closes it. The first error of the copy, flush and close is returned, and
// with `removeOnFailure` the destination is removed after such an error
// (not after a failure to open it, which may be someone else's file).
Result<void> copyFileSynced(const std::string& source, const std::string& destination,
                            int extraFlags, unsigned mode, bool removeOnFailure);

std::string dirName(const std::string& path);
std::string baseName(const std::string& path);

// Writes `data` to `path` through a temporary file named by `tempName` in
// the same directory (see FileLayer::createTemp). The target is untouched
// when any step before the rename fails; the temporary file never stays
// behind; a failure to flush the directory after the rename is ignored.
Result<void> writeFileAtomic(const std::string& path, std::string_view data,
                             const std::string& tempName, FileLayer& fs = realFiles());
// The same for a file made of `pieces`, written in order (small ones
// gathered into larger writes).
Result<void> writeFileAtomic(const std::string& path, std::span<const std::string_view> pieces,
                             const std::string& tempName, FileLayer& fs = realFiles());

Result<std::string> readFile(const std::string& path);

// What a crash left of atomic saves: regular files in `dir` whose names
// start with one of `prefixes` (only names this program's writers create)
// and that were last changed more than `minAge` ago, so that a save that
// another program sharing the directory is making right now is left
// alone. Removes them and returns how many; a file that cannot be removed
// is tried again at the next start.
std::size_t removeStaleTemporaryFiles(const std::string& dir,
                                      std::initializer_list<std::string_view> prefixes,
                                      std::chrono::seconds minAge = std::chrono::seconds(60));

}  // namespace korvo
