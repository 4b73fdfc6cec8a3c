/*
 * Puts a staged version in place of the current one and undoes the swap when Korvo does not come
 * up with it. Both installs move the old version aside by rename, put the new one at the target
 * and ask the service callback to run it; only an answer without an error deletes the backup. A
 * binary is copied beside its target and renamed, while an extension is unpacked into a scratch
 * directory that itself becomes the target. Each install takes the per-target lock before it
 * touches the backup and holds it through any rollback. The uninstalls take the same lock but keep
 * no backup.
 */
#include "agent/artifacts/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace korvo::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBackupSuffix = ".cluster-backup";
constexpr std::string_view kNewSuffix = ".cluster-new";

// One lock per installation target, for the life of the agent: two
// installations of the same binary or extension would otherwise share the
// backup and new names, and the second could destroy the first's backup.
std::unique_lock<std::mutex> lockTarget(const std::string& target) {
  // The guard covers only the map lookup. Waiting for a busy target happens after its release, so
  // one long installation does not hold up another target. Entries are never erased, which keeps
  // the mutex pointer valid outside the guard.
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::mutex* lock = nullptr;
  {
    std::lock_guard g(guard);
    auto& slot = locks[target];
    if (!slot) slot = std::make_unique<std::mutex>();
    lock = slot.get();
  }
  return std::unique_lock(*lock);
}

// Because lstat does not follow links, a dangling symbolic link counts as present and is moved
// aside like a file.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Atomic within one file system. An existing file at `to` is replaced, but a directory only when
// it is empty, so directory targets have to be cleared first.
Result<void> renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(Error::fromErrno("rename " + from + " " + to, errno));
  }
  return {};
}

// Errors are dropped: this serves cleanup and rollback, where another result is the one to report.
// A missing path is no error.
void removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The directory of an extension kind, or "" for an unknown kind.
std::string kindDirectory(std::string_view kind, const Config& config) {
  if (kind == "skill") return config.SkillDir;
  if (kind == "plugin") return config.PluginDir;
  if (kind == "application") return config.ApplicationDir;
  return "";
}

// `root` (absolute and clean) joined with `name`, then cleaned lexically:
// "." and empty elements dropped, ".." taking one element back (never above
// "/").
std::string cleanJoin(const std::string& root, std::string_view name) {
  std::vector<std::string_view> parts;
  // An absolute entry name stays below the root: "/srv/x" with "/etc/a" gives "/srv/x/etc/a". With
  // "../y" the result is "/srv/y", which the caller has to reject. The parts are views into this
  // string, so it must outlive them.
  const std::string joined = root + "/" + std::string(name);
  std::string_view rest = joined;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto part : parts) out += "/" + std::string(part);
  return out.empty() ? "/" : out;
}

// The entry's file mode as its creator recorded it: Unix modes for Unix
// and macOS creators, the DOS attributes for FAT and NTFS ones, nothing
// for others; a name ending in "/" is a directory.
struct EntryMode {
  bool directory = false;
  bool symlink = false;
  unsigned permissions = 0;
};

EntryMode entryMode(zip_t* za, zip_uint64_t index, std::string_view name) {
  EntryMode m;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0) {
    if (opsys == 3 || opsys == 19) {
      // The Unix mode sits in the upper 16 bits: 0x81ED0000 gives 0100755, a regular file with
      // permissions 0755. The mask 0777 drops the setuid, setgid and sticky bits.
      const unsigned unixMode = attributes >> 16;
      m.permissions = unixMode & 0777;
      m.directory = (unixMode & S_IFMT) == S_IFDIR;
      m.symlink = (unixMode & S_IFMT) == S_IFLNK;
    } else if (opsys == 0 || opsys == 11 || opsys == 14) {
      m.directory = (attributes & 0x10) != 0;
      m.permissions = m.directory ? 0777 : 0666;
      // The read-only attribute clears the write bits, so a file's 0666 becomes 0444.
      if ((attributes & 0x01) != 0) m.permissions &= ~0222u;
    }
  }
  if (name.ends_with('/')) m.directory = true;
  return m;
}

struct ZipClose {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Result<void> extractEntry(zip_t* za, zip_uint64_t index, const std::string& name,
                          const std::string& target, unsigned permissions,
                          std::uint64_t maxEntryBytes) {
  // Archives need not list their directories, so the parents of each file are made here.
  if (auto made = realFiles().mkdirAll(fs::path(target).parent_path().string(), 0755); !made) {
    return made;
  }
  zip_stat_t st;
  zip_stat_init(&st);
  // A declared size over the limit is refused before the target file is created. An entry without
  // a declared size goes on to the count in the loop below.
  if (zip_stat_index(za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0 &&
      st.size > maxEntryBytes) {
    return fail("extension archive entry " + quote(name) + " exceeds 512 MiB");
  }
  std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(za, index, 0));
  if (!entry) {
    return fail("open archive entry " + quote(name) + ": " + zip_error_strerror(zip_get_error(za)));
  }
  // Permissions of 0 mean that none were recorded, hence the default of 0644; the process umask
  // still applies. When a name occurs twice, the later entry overwrites the earlier contents and
  // the file keeps its first mode.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        permissions == 0 ? 0644 : permissions);
  if (fd < 0) return fail(Error::fromErrno("open " + target, errno));
  std::vector<char> buffer(1 << 16);
  std::uint64_t written = 0;
  Result<void> outcome;
  for (;;) {
    const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0) {
      outcome = fail("read archive entry " + quote(name) + ": " + zip_file_strerror(entry.get()));
      break;
    }
    if (n == 0) break;
    // The declared size may lie; what counts is what comes out.
    written += static_cast<std::uint64_t>(n);
    // Checked before the write, so no more than the limit reaches the disk. With a limit of
    // 100,000 and full reads of 65,536 bytes, the second read brings the count to 131,072 and is
    // not written.
    if (written > maxEntryBytes) {
      outcome = fail("extension archive entry " + quote(name) + " exceeds 512 MiB");
      break;
    }
    if (outcome = writeAll(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                           "write " + target);
        !outcome)
      break;
  }
  // The descriptor is closed on every way out of the loop, but a close error is reported only when
  // nothing failed earlier. It matters because some file systems report a failed write only at
  // close.
  if (::close(fd) != 0 && outcome) outcome = fail(Error::fromErrno("close " + target, errno));
  return outcome;
}

}  // namespace

// The result is used as a single path element below an extension directory, so separators are
// refused rather than replaced. Inner dots and spaces stay: " my.tool " becomes "my.tool".
std::string safePackageName(std::string_view name) {
  const std::string_view trimmed = trimSpace(name);
  // A NUL would end the name early in every path made of it ("..\0" is
  // "..").
  if (trimmed.empty() || trimmed == "." || trimmed == ".." ||
      trimmed.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return "";
  }
  return std::string(trimmed);
}

Result<void> extractZipSafe(const std::string& archive, const std::string& destination,
                            std::uint64_t maxEntryBytes) {
  int openError = 0;
  std::unique_ptr<zip_t, ZipClose> za(zip_open(archive.c_str(), ZIP_RDONLY, &openError));
  if (!za) return fail("extension artifact must be a ZIP archive");
  std::error_code ec;
  // The root goes through the same cleaning as the entry paths; otherwise the prefix comparison
  // below could fail on a mere difference in spelling.
  const std::string root = cleanJoin(fs::absolute(destination, ec).string(), "");
  if (ec) return fail(Error::fromErrno("resolve " + destination, ec.value()));
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (rawName == nullptr) return fail("extension artifact must be a ZIP archive");
    const std::string name(rawName);
    const std::string target = cleanJoin(root, name);
    // The added slash keeps a sibling out: for the root "/srv/x", the path "/srv/x2/a" shares the
    // prefix but is refused. The root "/" already ends in a slash, and adding another would match
    // nothing.
    if (target != root && !target.starts_with(root == "/" ? "/" : root + "/")) {
      return fail("extension archive contains an unsafe path");
    }
    const EntryMode mode = entryMode(za.get(), index, name);
    // The path check is purely lexical and cannot see a link on disk. A later entry written
    // through an extracted link could land outside the root, so links are refused before anything
    // is created for them.
    if (mode.symlink) return fail("extension archive cannot contain symlinks");
    if (mode.directory) {
      // Directories get 0755 whatever the archive recorded.
      if (auto made = realFiles().mkdirAll(target, 0755); !made) return made;
      continue;
    }
    if (auto done = extractEntry(za.get(), index, name, target, mode.permissions, maxEntryBytes);
        !done) {
      return done;
    }
  }
  return {};
}

// Takes no lock itself. The intermediate name is fixed, so callers that may run at once for one
// destination must hold that target's lock. Both names share a directory, which keeps the rename
// within one file system.
Result<void> copyArtifactFile(const std::string& source, const std::string& destination,
                              unsigned mode) {
  // Flushed before it replaces the running version's file.
  const std::string next = destination + std::string(kNewSuffix);
  if (auto copied = copyFileSynced(source, next, O_TRUNC, mode, true); !copied) return copied;
  auto renamed = renamePath(next, destination);
  if (!renamed) ::unlink(next.c_str());
  return renamed;
}

CommandOutput installKorvoBinary(const Context& ctx, const std::string& staged,
                                 const Config& config, const ServiceControl& service) {
  const std::string& target = config.KorvoBinary;
  // Held until return, so a second install of this binary cannot stop Korvo or reuse the backup
  // name during the start or the rollback.
  const auto lock = lockTarget(target);
  if (CommandOutput stopped = service(ctx, "stop"); stopped.error) {
    return {"", stopped.error->wrap("stop Korvo before install")};
  }
  if (auto made = realFiles().mkdirAll(fs::path(target).parent_path().string(), 0755); !made) {
    return {"", made.error()};
  }
  // A leftover backup is deleted first. On a first install no rename would replace it, and a
  // rollback would then bring back that stale file.
  const std::string backup = target + std::string(kBackupSuffix);
  ::unlink(backup.c_str());
  if (exists(target)) {
    if (auto moved = renamePath(target, backup); !moved) return {"", moved.error()};
  }
  if (auto copied = copyArtifactFile(staged, target, 0755); !copied) {
    // Putting the previous binary back is all that is left to try; the copy's
    // failure is what the command reports.
    (void)renamePath(backup, target);
    return {"", copied.error()};
  }
  CommandOutput started = service(ctx, "start");
  if (!started.error) {
    ::unlink(backup.c_str());
    return {"verified artifact installed atomically and Korvo started", std::nullopt};
  }
  // The rollback is best effort: the first start's failure is the one
  // reported, whatever the second start does.
  ::unlink(target.c_str());
  (void)renamePath(backup, target);
  (void)service(ctx, "start");
  return {started.text, started.error->wrap("new Korvo failed to start; previous binary restored")};
}

CommandOutput uninstallKorvoBinary(const Context& ctx, const Config& config,
                                   const ServiceControl& service) {
  const auto lock = lockTarget(config.KorvoBinary);
  if (CommandOutput stopped = service(ctx, "stop"); stopped.error) return {"", stopped.error};
  // A binary that is already gone counts as removed, so the command can be repeated.
  if (::unlink(config.KorvoBinary.c_str()) != 0 && errno != ENOENT) {
    return {"", Error::fromErrno("remove " + config.KorvoBinary, errno)};
  }
  return {"Korvo stopped and managed binary removed", std::nullopt};
}

CommandOutput installExtension(const Context& ctx, const Payload& payload,
                               const std::string& staged, const Config& config,
                               const ServiceControl& service) {
  const std::string kind = payload.string("artifact_kind");
  const std::string name = safePackageName(payload.string("name"));
  if (name.empty()) return {"", Error("extension artifact name is invalid")};
  const std::string dir = kindDirectory(kind, config);
  if (dir.empty()) return {"", Error("unsupported extension kind " + quote(kind))};
  if (auto made = realFiles().mkdirAll(dir, 0755); !made) return {"", made.error()};

  // The scratch directory lies beside the target so that activation is a plain rename. mkdtemp
  // writes the random part into this string, which therefore has to be modifiable.
  std::string scratch = dir + "/.install-XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) {
    return {"", Error::fromErrno("create temporary directory in " + dir, errno)};
  }
  // Removes the scratch directory on every early return. An empty path disarms it.
  struct Scratch {
    std::string path;
    ~Scratch() {
      if (!path.empty()) removeAll(path);
    }
  } temp{scratch};
  // Runs without the target's lock, since the scratch name is unique. A bad archive fails here,
  // before the installed version is touched.
  if (auto extracted = extractZipSafe(staged, scratch); !extracted) {
    return {"", extracted.error()};
  }

  const std::string target = dir + "/" + name;
  const auto lock = lockTarget(target);
  const std::string backup = target + std::string(kBackupSuffix);
  // Unlike a file, a non-empty directory is not replaced by rename, so an old backup would make
  // the move below fail.
  removeAll(backup);
  if (exists(target)) {
    if (auto moved = renamePath(target, backup); !moved) return {"", moved.error()};
  }
  if (auto activated = renamePath(scratch, target); !activated) {
    // As with a binary: the activation's failure is the one reported.
    (void)renamePath(backup, target);
    return {"", activated.error()};
  }
  // The scratch directory is now the target, so the cleanup has nothing left to own.
  temp.path.clear();
  CommandOutput restarted = service(ctx, "restart");
  if (!restarted.error) {
    removeAll(backup);
    return {kind + " " + name + " installed and Korvo restarted", std::nullopt};
  }
  // Best effort, as with a binary: the first restart's failure is reported.
  removeAll(target);
  (void)renamePath(backup, target);
  (void)service(ctx, "restart");
  return {restarted.text,
          restarted.error->wrap("extension activation failed; previous version restored")};
}

CommandOutput uninstallExtension(const Context& ctx, const Payload& payload, const Config& config,
                                 const ServiceControl& service) {
  const std::string kind = payload.string("artifact_kind");
  const std::string name = safePackageName(payload.string("name"));
  const std::string dir = kindDirectory(kind, config);
  if (dir.empty() || name.empty()) return {"", Error("extension kind and name are required")};
  const std::string target = dir + "/" + name;
  {
    // The lock covers only the removal and is released before the restart. A directory that does
    // not exist is no error.
    const auto lock = lockTarget(target);
    std::error_code ec;
    fs::remove_all(target, ec);
    if (ec) return {"", Error::fromErrno("remove " + target, ec.value())};
  }
  // The removal is not undone when the restart fails; only the error is returned.
  if (CommandOutput restarted = service(ctx, "restart"); restarted.error) {
    return {"", restarted.error};
  }
  return {kind + " " + name + " removed and Korvo restarted", std::nullopt};
}

}  // namespace korvo::agent
