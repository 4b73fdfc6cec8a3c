/*
 * Builds a ZIP file from a list of entries; libzip writes the archive out in zip_close.
 */
#include "support/zip_archive.h"

#include <gtest/gtest.h>
#include <zip.h>

namespace korvo::test {

void writeZip(const std::string& path, const std::vector<ZipEntry>& entries, bool store) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    if (e.directory) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The buffer is not copied, so the entries must stay alive until zip_close has read them.
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    }
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(za);
    const auto i = static_cast<zip_uint64_t>(index);
    // The Unix mode belongs in the upper 16 bits of the external attributes.
    if (e.unixMode) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, *e.unixMode << 16);
    if (store) zip_set_file_compression(za, i, ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

}  // namespace korvo::test
