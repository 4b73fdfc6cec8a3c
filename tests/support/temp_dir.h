#pragma once

#include <string>

namespace korvo::test {

// A fresh directory under $TMPDIR, removed with everything in it when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The permission bits of a path; fails the test when it does not exist.
unsigned fileMode(const std::string& path);

void writeTextFile(const std::string& path, const std::string& content, unsigned mode = 0644);

}  // namespace korvo::test
