// A file layer that fails its Nth operation (counting directory creation,
// temporary file creation, write, fsync, close, rename and directory
// fsync), for showing that no failure point loses or half-writes a file.
#pragma once

#include <cerrno>

#include "base/files.h"

namespace korvo::test {

class FaultyFiles : public FileLayer {
 public:
  explicit FaultyFiles(int failAt) : failAt_(failAt) {}

  int operations() const { return count_; }
  bool tripped() const { return tripped_; }

  Result<void> mkdirAll(const std::string& dir, unsigned mode) override {
    if (trip()) return injected();
    return FileLayer::mkdirAll(dir, mode);
  }
  Result<std::string> createTemp(const std::string& dir, const std::string& name,
                                 int& fd) override {
    if (trip()) return injected();
    return FileLayer::createTemp(dir, name, fd);
  }
  Result<void> write(int fd, std::string_view data) override {
    if (trip()) {
      // A short write: some bytes reach the file before the failure.
      (void)FileLayer::write(fd, data.substr(0, data.size() / 2));
      return injected();
    }
    return FileLayer::write(fd, data);
  }
  Result<void> fsync(int fd) override {
    if (trip()) return injected();
    return FileLayer::fsync(fd);
  }
  Result<void> close(int fd) override {
    const bool fault = trip();
    auto r = FileLayer::close(fd);  // the descriptor is gone either way
    if (fault) return injected();
    return r;
  }
  Result<void> rename(const std::string& from, const std::string& to) override {
    if (trip()) return injected();
    return FileLayer::rename(from, to);
  }
  Result<void> fsyncDir(const std::string& dir) override {
    if (trip()) return injected();
    return FileLayer::fsyncDir(dir);
  }

 private:
  bool trip() {
    if (count_++ != failAt_) return false;
    tripped_ = true;
    return true;
  }
  static std::unexpected<Error> injected() {
    return fail(Error::fromErrno("injected fault", EIO));
  }

  int failAt_;
  int count_ = 0;
  bool tripped_ = false;
};

}  // namespace korvo::test
