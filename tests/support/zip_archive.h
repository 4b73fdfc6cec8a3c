// ZIP archives built for tests, entry by entry, with libzip.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvo::test {

struct ZipEntry {
  std::string name;
  std::string data;
  std::optional<unsigned> unixMode;  // file type and permission bits
  bool directory = false;
};

// Writes an archive of `entries`, in order; stored uncompressed when
// `store` is set, so that its bytes can be damaged where the data is.
// Fails the calling test when libzip refuses an entry.
void writeZip(const std::string& path, const std::vector<ZipEntry>& entries, bool store = false);

}  // namespace korvo::test
