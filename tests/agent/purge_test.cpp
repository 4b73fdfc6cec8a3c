#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "agent/service/purge.h"
#include "support/temp_dir.h"

namespace korvo::agent {
namespace {

using test::TempDir;
using test::writeTextFile;
namespace fs = std::filesystem;

std::string errorOf(const Result<void>& r) { return r ? "" : r.error().message(); }

TEST(PurgeTest, RefusesPathsThatAreNotPlainlyADataDirectory) {
  for (const char* path : {"", "   ", ".", "/", "//", " / ", "var/lib/korvo", "./korvo",
                           "/var/lib/korvo/../../../..", "/.."}) {
    SCOPED_TRACE(std::string("path ") + path);
    EXPECT_EQ(errorOf(purgeManagedDirectory(path)), "refusing to purge an unsafe Korvo data path");
  }
}

TEST(PurgeTest, CleansPathsLexically) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "."},           {"/", "/"},          {"//a//b/", "/a/b"},
      {"/a/./b/..", "/a"}, {"/../a", "/a"},     {"a/../..", ".."},
      {"./a/", "a"},       {"/a/b/../../..", "/"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(PurgeTest, PathWithinRootIsStrictlyBelow) {
  struct Row {
    std::string root, path;
    bool within;
  };
  const std::vector<Row> rows = {
      {"/var/lib/korvo", "/var/lib/korvo/plugins", true},
      {"/var/lib/korvo/", "/var/lib/korvo//plugins/x", true},
      {"/var/lib/korvo", "/var/lib/korvo/..cache", true},
      {"/var/lib/korvo", "/var/lib/korvo", false},
      {"/var/lib/korvo", "/var/lib/korvo2", false},
      {"/var/lib/korvo", "/var/lib", false},
      {"/var/lib/korvo", "/var/lib/korvo/plugins/..", false},
      {"/", "/proc", true},
      {"/var/lib/korvo", "var/lib/korvo/x", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(pathWithinRoot(row.root, row.path), row.within) << row.root << " " << row.path;
  }
}

TEST(PurgeTest, UnescapesMountInfoFieldsInOnePass) {
  EXPECT_EQ(unescapeMountInfoPath(R"(/mnt/my\040disk)"), "/mnt/my disk");
  EXPECT_EQ(unescapeMountInfoPath(R"(/a\011b\012c\134d)"), "/a\tb\nc\\d");
  // "\134" becomes a backslash that is not read again as the start of an
  // escape; unknown and cut-off sequences stay.
  EXPECT_EQ(unescapeMountInfoPath(R"(/x\134040)"), R"(/x\040)");
  EXPECT_EQ(unescapeMountInfoPath(R"(/x\999\04)"), R"(/x\999\04)");
}

TEST(PurgeTest, ReadsMountPointsFromTheTable) {
  TempDir dir;
  const std::string table = dir.file("mountinfo");
  writeTextFile(table,
                "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                "short line\n"
                "\n"
                "30 22 8:2 / /var/lib/korvo\\040data rw - ext4 /dev/sdb1 rw\n");
  auto mounts = managedMountPoints(table);
  ASSERT_TRUE(mounts) << mounts.error().message();
  EXPECT_EQ(*mounts, (std::vector<std::string>{"/", "/var/lib/korvo data"}));

  writeTextFile(table, "1 2 3 / /x " + std::string(70000, 'o') + "\n");
  EXPECT_FALSE(managedMountPoints(table));
  EXPECT_FALSE(managedMountPoints(dir.file("missing")));

  // The live table always holds the root file system.
  auto live = managedMountPoints();
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_NE(std::find(live->begin(), live->end(), "/"), live->end());
}

// A data root with plugins/p1/state and top-level files, as Korvo keeps it.
void fillDataRoot(const std::string& root) {
  fs::create_directories(root + "/plugins/p1");
  writeTextFile(root + "/plugins/p1/state", "x");
  writeTextFile(root + "/config.db", "x");
  writeTextFile(root + "/..cache", "x");
}

TEST(PurgeTest, MountTableDecidesWhatGoes) {
  struct Row {
    std::string name;
    std::vector<std::string> mounts;  // "R" stands for the data root
    std::string nested;  // the refused mount point, or empty
    bool rootKept, contentKept;
  };
  const std::vector<Row> rows = {
      {"no mounts below", {"/", "R2", "/proc"}, "", false, false},
      {"nested mount", {"/", "R/plugins"}, "R/plugins", true, true},
      {"nested mount written untidily", {"/", "R//plugins/p1/"}, "R/plugins/p1", true, true},
      {"nested after root mount", {"R/", "R/plugins"}, "R/plugins", true, true},
      {"root is a mount point", {"/", "R/"}, "", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string root = dir.file("korvo");
    fillDataRoot(root);
    auto subst = [&](std::string s) {
      if (s.starts_with("R")) s = root + s.substr(1);
      return s;
    };
    std::vector<std::string> mounts;
    for (const auto& m : row.mounts) mounts.push_back(subst(m));

    const std::string want =
        row.nested.empty() ? ""
                           : "refusing to purge Korvo data across nested mount point " +
                                 subst(row.nested);
    EXPECT_EQ(errorOf(purgeManagedDirectoryWithMountPoints(root + "/", mounts)), want);
    EXPECT_EQ(fs::exists(root), row.rootKept);
    EXPECT_EQ(fs::exists(root + "/plugins/p1/state"), row.contentKept);
    EXPECT_EQ(fs::exists(root + "/..cache"), row.contentKept);
    if (row.rootKept && !row.contentKept) {
      EXPECT_TRUE(fs::is_empty(root));
    }
  }
}

TEST(PurgeTest, PurgesARealDirectoryTree) {
  TempDir dir;
  const std::string root = dir.file("data");
  fillDataRoot(root);
  // A link out of the tree: the link goes, its target stays.
  writeTextFile(dir.file("outside"), "keep");
  fs::create_symlink(dir.file("outside"), root + "/plugins/link");
  fs::create_directory_symlink(dir.path(), root + "/dirlink");

  EXPECT_EQ(errorOf(purgeManagedDirectory("  " + root + "/ ")), "");
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(fs::exists(dir.file("outside")));
  // Already gone: still a success.
  EXPECT_EQ(errorOf(purgeManagedDirectory(root)), "");
}

}  // namespace
}  // namespace korvo::agent
