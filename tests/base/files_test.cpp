#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <vector>

#include "support/faulty_files.h"
#include "support/temp_dir.h"

namespace korvo {
namespace {

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FilesTest, AtomicWriteCreatesPrivateFileAndDirectory) {
  test::TempDir tmp;
  const std::string path = tmp.file("state/deep/agent.json.outbox");
  ASSERT_TRUE(writeFileAtomic(path, "{\"v\":1}", ".agent-outbox-*").has_value());
  EXPECT_EQ(*readFile(path), "{\"v\":1}");
  EXPECT_EQ(test::fileMode(path), 0600u);
  EXPECT_EQ(test::fileMode(tmp.file("state")), 0700u);
  EXPECT_EQ(test::fileMode(tmp.file("state/deep")), 0700u);
  // Replacing keeps no temporary file behind.
  ASSERT_TRUE(writeFileAtomic(path, "{\"v\":2}", ".agent-outbox-*").has_value());
  EXPECT_EQ(*readFile(path), "{\"v\":2}");
  EXPECT_EQ(listDir(tmp.file("state/deep")), std::vector<std::string>{"agent.json.outbox"});
}

// A file layer that records the directories it flushes, and can fail the
// flush of one of them.
class FlushRecorder : public FileLayer {
 public:
  Result<void> fsyncDir(const std::string& dir) override {
    flushed.push_back(dir);
    if (dir == failing) return fail(Error::fromErrno("sync " + dir, EIO));
    return FileLayer::fsyncDir(dir);
  }
  std::vector<std::string> flushed;
  std::string failing;
};

// Each directory made is flushed into its parent, outermost first, so a
// new state directory and the first file written into it survive a power
// loss; what exists already is not flushed again.
TEST(FilesTest, MkdirAllFlushesTheParentOfEachNewDirectory) {
  test::TempDir tmp;
  const std::string top = tmp.path();
  struct Case {
    const char* name;
    std::string dir;
    std::vector<std::string> flushed;
  } cases[] = {
      {"three levels", top + "/a/b/c", {top, top + "/a", top + "/a/b"}},
      {"all there", top + "/a/b/c", {}},
      {"one more", top + "/a/b/d", {top + "/a/b"}},
      {"trailing slash", top + "/e/", {top}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlushRecorder files;
    ASSERT_TRUE(files.mkdirAll(c.dir, 0700).has_value());
    EXPECT_TRUE(std::filesystem::is_directory(c.dir));
    EXPECT_EQ(files.flushed, c.flushed);
  }

  // A directory whose entry cannot be flushed is reported, not taken as made.
  FlushRecorder files;
  files.failing = top + "/f";
  auto r = files.mkdirAll(top + "/f/g/h", 0700);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "sync " + top + "/f: Input/output error");
  EXPECT_EQ(files.flushed, (std::vector<std::string>{top, top + "/f"}));

  // The atomic writer makes its directory through the same layer.
  FlushRecorder writer;
  ASSERT_TRUE(writeFileAtomic(top + "/new/agent.json", "{}", "agent.json.tmp", writer));
  EXPECT_EQ(writer.flushed, (std::vector<std::string>{top, top + "/new"}));
}

TEST(FilesTest, FixedTemporaryNameIsReplaced) {
  test::TempDir tmp;
  const std::string path = tmp.file("agent.json");
  test::writeTextFile(path + ".tmp", "stale leftover", 0644);
  ASSERT_TRUE(writeFileAtomic(path, "new", baseName(path) + ".tmp").has_value());
  EXPECT_EQ(*readFile(path), "new");
  EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"agent.json"});
}

// Whatever single step fails, the target holds either the old or the new
// content in full, and no temporary file remains.
TEST(FilesTest, EveryFailurePointLeavesOldOrNewContent) {
  for (int failAt = 0;; ++failAt) {
    test::TempDir tmp;
    const std::string path = tmp.file("ledger.json");
    ASSERT_TRUE(writeFileAtomic(path, "old content", ".agent-commands-*").has_value());
    test::FaultyFiles faulty(failAt);
    auto r = writeFileAtomic(path, "the new content", ".agent-commands-*", faulty);
    const std::string now = *readFile(path);
    EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"ledger.json"}) << failAt;
    if (!faulty.tripped()) {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(now, "the new content");
      EXPECT_GE(failAt, 6);
      break;
    }
    if (r.has_value()) {
      // Only the directory flush after the rename may fail unreported.
      EXPECT_EQ(now, "the new content") << failAt;
    } else {
      EXPECT_EQ(now, "old content") << failAt;
      EXPECT_NE(r.error().message().find("injected fault"), std::string::npos);
    }
  }
}

TEST(FilesTest, ReadMissingFileIsNotFound) {
  test::TempDir tmp;
  auto r = readFile(tmp.file("missing"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isNotFound(r.error()));
}

// Only old regular files with the writers' prefixes go: a fresh one may be
// a save in progress by another program sharing the directory.
TEST(FilesTest, StaleTemporaryFilesOfOwnWritersAreRemoved) {
  test::TempDir tmp;
  const auto age = [&](const std::string& name, int seconds) {
    const timespec when[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp.file(name).c_str(), when, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  for (const char* name :
       {".agent-outbox-1", ".agent-outbox-2", "agent.json.tmp", "agent.json", ".agent-other-3"}) {
    test::writeTextFile(tmp.file(name), "x");
    age(name, 120);
  }
  test::writeTextFile(tmp.file(".agent-commands-fresh"), "x");
  ASSERT_EQ(::mkdir(tmp.file(".agent-outbox-dir").c_str(), 0700), 0);
  age(".agent-outbox-dir", 120);
  ASSERT_EQ(::symlink("agent.json", tmp.file(".agent-outbox-link").c_str()), 0);
  age(".agent-outbox-link", 120);

  EXPECT_EQ(removeStaleTemporaryFiles(tmp.path(),
                                      {"agent.json.tmp", ".agent-outbox-", ".agent-commands-"}),
            3u);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    left.push_back(e.path().filename());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{".agent-commands-fresh", ".agent-other-3",
                                      ".agent-outbox-dir", ".agent-outbox-link", "agent.json"}));
  EXPECT_EQ(removeStaleTemporaryFiles(tmp.file("missing"), {".x"}), 0u);
}

}  // namespace
}  // namespace korvo
