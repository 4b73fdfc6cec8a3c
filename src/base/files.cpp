/*
 * Puts data on disk so that a reader of the target name finds the old file or the whole new one.
 * writeFileAtomic takes a FileLayer through a fixed order: make the directory, create a temporary
 * file in it, write, flush, close, rename over the target, flush the directory. Most of the
 * layer's methods wrap a system call or two and turn errno into an Error; realFiles() hands out
 * one shared instance. Beside that stand a synced copy, a whole-file read and a sweep of old
 * temporary files.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace korvo {

// "a/b" gives "a", "b" gives ".", "/b" gives "/". A trailing slash is not stripped: "a/b/" gives
// "a/b".
std::string dirName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Climbs to the nearest ancestor that exists, then creates downwards as the calls return: for
// "a/b" with neither present it finds ".", makes "a", then "b".
Result<void> FileLayer::mkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno("mkdir " + dir, ENOTDIR));
  }
  const std::string parent = dirName(dir);
  // "/" and "." are their own parents; this test ends the recursion there.
  if (parent != dir) {
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Someone else may have made the directory since the stat; for "a/b/" the call for the parent
    // "a/b" has just made it.
    if (errno == EEXIST) return {};
    return fail(Error::fromErrno("mkdir " + dir, errno));
  }
  // The new entry is only in the parent's cache until the parent is
  // flushed: without it a power loss can take the directory, and every
  // file flushed into it, away.
  return fsyncDir(parent);
}

// The first '*' in the name becomes a random number: "x*.tmp" may give "x123.tmp". Without one the
// name is fixed, and a file already there is emptied and reused. On success the caller owns `fd`.
Result<std::string> FileLayer::createTemp(const std::string& dir, const std::string& name,
                                          int& fd) {
  const auto star = name.find('*');
  if (star == std::string::npos) {
    const std::string path = dir + "/" + name;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
    return path;
  }
  thread_local std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::string path =
        dir + "/" + name.substr(0, star) + std::to_string(rng()) + name.substr(star + 1);
    // O_EXCL refuses a name that exists, so a collision leaves the other file alone and the loop
    // draws another number. Other errors end it at once.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return path;
    if (errno != EEXIST) return fail(Error::fromErrno("open " + path, errno));
  }
  return fail("create temporary file in " + dir + ": too many attempts");
}

Result<void> FileLayer::write(int fd, std::string_view data) {
  // A umask or an existing file may have left other bits.
  if (::fchmod(fd, 0600) != 0) return fail(Error::fromErrno("chmod", errno));
  return writeAll(fd, data, "write");
}

// Succeeds only once the data is written, flushed and closed; the first failure is the one
// reported. What happens to an existing destination depends on `extraFlags`: without O_TRUNC or
// O_EXCL, a longer old file keeps its tail.
Result<void> copyFileSynced(const std::string& source, const std::string& destination,
                            int extraFlags, unsigned mode, bool removeOnFailure) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(Error::fromErrno("open " + source, errno));
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extraFlags, mode);
  if (out < 0) {
    // Saved first, since close() may change errno.
    const int err = errno;
    ::close(in);
    return fail(Error::fromErrno("open " + destination, err));
  }
  Result<void> copied;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copied = fail(Error::fromErrno("read " + source, errno));
      break;
    }
    if (n == 0) break;
    copied = writeAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                      "write " + destination);
    if (!copied) break;
  }
  ::close(in);
  if (copied && ::fsync(out) != 0) copied = fail(Error::fromErrno("sync " + destination, errno));
  // close() stands first in the condition so that it runs even after a failed copy; its own error
  // counts only if nothing failed before.
  if (::close(out) != 0 && copied) copied = fail(Error::fromErrno("close " + destination, errno));
  if (!copied && removeOnFailure) ::unlink(destination.c_str());
  return copied;
}

// write() may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the other
// 6. After an error, part of the data may already be written.
Result<void> writeAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(what, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> FileLayer::fsync(int fd) {
  if (::fsync(fd) != 0) return fail(Error::fromErrno("sync", errno));
  return {};
}

Result<void> FileLayer::close(int fd) {
  if (::close(fd) != 0) return fail(Error::fromErrno("close", errno));
  return {};
}

Result<void> FileLayer::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(Error::fromErrno("rename " + from + " " + to, errno));
  }
  return {};
}

Result<void> FileLayer::fsyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open " + dir, errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(Error::fromErrno("sync " + dir, err));
  return {};
}

// The result is ignored, so a name that no longer exists is no error; writeFileAtomic relies on
// this after its rename.
void FileLayer::remove(const std::string& path) { ::unlink(path.c_str()); }

FileLayer& realFiles() {
  static FileLayer files;
  return files;
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data,
                             const std::string& tempName, FileLayer& fs) {
  return writeFileAtomic(path, std::span<const std::string_view>(&data, 1), tempName, fs);
}

namespace {

// Writes `pieces` in order: runs of small pieces gathered in a buffer, a
// large piece straight from where it is.
Result<void> writePieces(FileLayer& fs, int fd, std::span<const std::string_view> pieces) {
  if (pieces.size() == 1) return fs.write(fd, pieces.front());
  constexpr std::size_t kGather = 64 * 1024;
  std::string gathered;
  const auto flushGathered = [&]() -> Result<void> {
    if (gathered.empty()) return {};
    auto r = fs.write(fd, gathered);
    gathered.clear();
    return r;
  };
  for (std::string_view piece : pieces) {
    if (piece.size() >= kGather) {
      // Bytes gathered earlier must go out first, or the pieces would land out of order.
      if (auto r = flushGathered(); !r) return r;
      if (auto r = fs.write(fd, piece); !r) return r;
      continue;
    }
    // With 40 KiB gathered, a 30 KiB piece would make 70, so the 40 are written first and the 30
    // start a new run.
    if (gathered.size() + piece.size() > kGather) {
      if (auto r = flushGathered(); !r) return r;
    }
    gathered += piece;
  }
  return flushGathered();
}

}  // namespace

Result<void> writeFileAtomic(const std::string& path, std::span<const std::string_view> pieces,
                             const std::string& tempName, FileLayer& fs) {
  const std::string dir = dirName(path);
  if (auto r = fs.mkdirAll(dir, 0700); !r) return r;
  int fd = -1;
  auto temp = fs.createTemp(dir, tempName, fd);
  if (!temp) return fail(temp.error());
  // Removing by name after a successful rename finds nothing to remove.
  struct Cleanup {
    // Both members are references, so `temp` must be declared before `cleanup` to outlive it.
    FileLayer& fs;
    const std::string& name;
    ~Cleanup() { fs.remove(name); }
  } cleanup{fs, *temp};

  auto written = writePieces(fs, fd, pieces);
  // Flushed before the rename; otherwise a power loss could leave the final name on a file whose
  // data never reached the disk.
  if (written) written = fs.fsync(fd);
  // Closed even when writing failed, so the descriptor does not leak; the write error is still
  // reported first.
  auto closed = fs.close(fd);
  if (!written) return written;
  if (!closed) return closed;
  if (auto r = fs.rename(*temp, path); !r) return r;
  // The file is whole under its name whatever this does: only the rename's
  // survival of a power loss is at stake, not the write.
  (void)fs.fsyncDir(dir);
  return {};
}

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(Error::fromErrno("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Removes regular files whose names start with one of the prefixes and that have not been modified
// for `minAge`, and returns how many went. A directory that cannot be opened gives 0, and files
// that cannot be removed are not counted.
std::size_t removeStaleTemporaryFiles(const std::string& dir,
                                      std::initializer_list<std::string_view> prefixes,
                                      std::chrono::seconds minAge) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  const auto cutoff = std::chrono::system_clock::now() - minAge;
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    bool ours = false;
    for (std::string_view p : prefixes) ours = ours || name.starts_with(p);
    if (!ours) continue;
    struct stat st {};
    // A symbolic link is judged as itself, not by its target, so it is not a regular file and
    // stays.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // With a `minAge` of 3600 s, a file modified ten minutes ago stays, as it may still be in use,
    // and one from two hours ago goes.
    if (changed > cutoff) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace korvo
