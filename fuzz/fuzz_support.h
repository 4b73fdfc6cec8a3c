// Small helpers the fuzz targets share.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"

namespace korvo::fuzz {

// A failed property: says which, and aborts so that libFuzzer keeps the
// input.
inline void check(bool ok, std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "property failed at %s:%u\n", where.file_name(),
               static_cast<unsigned>(where.line()));
  std::abort();
}

inline bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    if (decodeRune(s.substr(i), len) < 0) return false;
    i += len;
  }
  return true;
}

// Whether a text reads back unchanged from the JSON our writer makes of it;
// invalid UTF-8 does not (it is written as \ufffd).
inline bool survivesJson(const std::string& s) {
  auto v = parseJson(jsonString(s));
  return v && v->is_string() && std::string_view(v->get_string()) == s;
}

inline std::vector<std::string_view> split(std::string_view text, char sep, std::size_t most) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < most) {
    const auto at = text.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  out.push_back(text);
  return out;
}

// A private directory under $TMPDIR (or in memory, /dev/shm, when it is
// not set), made once per process and removed when it exits.
class ScratchRoot {
 public:
  explicit ScratchRoot(const std::string& prefix) {
    std::error_code ec;
    const std::filesystem::path base =
        std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm", ec)
            ? std::filesystem::path("/dev/shm")
            : std::filesystem::temp_directory_path();
    std::string pattern = (base / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  const std::string& path() const { return path_; }
  // Empties the directory, keeping the directory itself.
  void clear() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path_, ec)) {
      std::filesystem::remove_all(e.path(), ec);
    }
  }

 private:
  std::string path_;
};

}  // namespace korvo::fuzz
