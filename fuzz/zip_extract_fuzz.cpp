// Extension archives from outside, extracted into a fresh directory: nothing
// is ever created outside it, and nothing but files and directories inside.
//
// An input that starts with "P" is taken as the archive itself (a hostile
// archive). Any other input lists entries for libzip to write, each:
//   kind byte: bit 0 directory, bit 1 four attribute bytes follow (big
//              endian), bit 2 compressed (stored otherwise: a deflate
//              stream costs more than the rest of a run), bit 3 data
//              repeated past the size limit, bit 7 encrypted, bits 4-6
//              the creator's system
//   name up to a NUL, data up to a NUL.
// The program's open() and mkdir() are wrapped at link time: while an
// archive is extracted, creating or writing any path outside the
// destination aborts before it happens.
#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/artifacts/install.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using korvo::fuzz::check;

constexpr std::uint64_t kEntryLimit = 64 * 1024;
constexpr int kMostEntries = 16;
constexpr zip_uint8_t kSystems[] = {ZIP_OPSYS_UNIX,         ZIP_OPSYS_DOS,  19 /* OS X */,
                                    ZIP_OPSYS_WINDOWS_NTFS, ZIP_OPSYS_VFAT, ZIP_OPSYS_AMIGA,
                                    ZIP_OPSYS_MACINTOSH,    ZIP_OPSYS_OS_2};

const korvo::fuzz::ScratchRoot& scratch() {
  static const korvo::fuzz::ScratchRoot root("korvo-zip-fuzz-");
  return root;
}

// The destination while an extraction runs; empty otherwise.
std::string guarded;

// A path the extraction may create or write: the destination or below it,
// written without "." or ".." steps.
bool insideDestination(const char* path) {
  const std::string_view p(path);
  if (p != guarded && !p.starts_with(guarded + "/")) return false;
  for (std::string_view part : korvo::fuzz::split(p.substr(guarded.size()), '/', 4096)) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

class Input {
 public:
  explicit Input(std::string_view text) : rest_(text) {}
  bool empty() const { return rest_.empty(); }
  std::uint8_t byte() {
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::uint32_t bigEndian32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4 && !rest_.empty(); ++i) v = (v << 8) | byte();
    return v;
  }
  std::string_view untilNul() {
    const auto at = rest_.find('\0');
    const std::string_view out = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return out;
  }

 private:
  std::string_view rest_;
};

// Writes the archive the input lists; false when libzip refuses it as a whole.
bool writeListedArchive(const std::string& path, std::string_view text) {
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (za == nullptr) return false;
  Input in(text);
  // libzip reads the data when the archive is closed.
  std::vector<std::string> kept;
  kept.reserve(kMostEntries);
  for (int n = 0; n < kMostEntries && !in.empty(); ++n) {
    const std::uint8_t kind = in.byte();
    const std::uint32_t attributes = (kind & 2) != 0 ? in.bigEndian32() : 0;
    const std::string name(in.untilNul());
    std::string data(in.untilNul());
    if ((kind & 8) != 0 && !data.empty()) {
      while (data.size() <= kEntryLimit) data += data;
    }
    zip_int64_t index = -1;
    if ((kind & 1) != 0) {
      index = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      kept.push_back(std::move(data));
      zip_source_t* src = zip_source_buffer(za, kept.back().data(), kept.back().size(), 0);
      if (src == nullptr) continue;
      index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW);
      if (index < 0) zip_source_free(src);
    }
    if (index < 0) continue;
    const auto i = static_cast<zip_uint64_t>(index);
    if ((kind & 2) != 0) {
      zip_file_set_external_attributes(za, i, 0, kSystems[(kind >> 4) & 7], attributes);
    }
    if ((kind & 4) == 0) zip_set_file_compression(za, i, ZIP_CM_STORE, 0);
    if ((kind & 0x80) != 0) zip_file_set_encryption(za, i, ZIP_EM_AES_128, "secret");
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    return false;
  }
  return true;
}

}  // namespace

extern "C" int __real_open(const char* path, int flags, ...);
extern "C" int __real_mkdir(const char* path, mode_t mode);

extern "C" int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (!guarded.empty() && (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0) {
    check(insideDestination(path));
  }
  return __real_open(path, flags, mode);
}

extern "C" int __wrap_mkdir(const char* path, mode_t mode) {
  if (!guarded.empty()) check(insideDestination(path));
  return __real_mkdir(path, mode);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string archive = scratch().path() + "/archive.zip";
  const std::string root = scratch().path() + "/root";
  const std::string destination = root + "/dest";
  scratch().clear();
  fs::create_directories(destination);

  if (text.starts_with("P")) {
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << text;
  } else if (!writeListedArchive(archive, text)) {
    return 0;
  }

  guarded = destination;
  (void)korvo::agent::extractZipSafe(archive, destination, kEntryLimit);
  guarded.clear();

  // The destination is all that its parent holds, and it holds only plain
  // files and directories (no links, even when the extraction failed).
  for (const auto& e : fs::directory_iterator(root)) check(e.path() == destination);
  for (const auto& e : fs::recursive_directory_iterator(destination)) {
    const auto type = e.symlink_status().type();
    check(type == fs::file_type::regular || type == fs::file_type::directory);
  }
  scratch().clear();
  return 0;
}
