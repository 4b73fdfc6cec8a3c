// Whole programs on a disk that fills up or turns read-only under them: the
// state directory of an agent, then the store of a relay, is a small tmpfs
// in a mount namespace of this test's own. While the disk refuses writes
// no command runs (it could not be recorded), nothing stored is damaged,
// and the programs keep running; once the disk takes writes again the
// command sent anew runs once and its result arrives once.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "protocol/agent_state.h"
#include "support/agent_process.h"
#include "support/dev_manager.h"
#include "support/relay_host.h"
#include "support/temp_dir.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::AgentOptions;
using test::AgentProcess;
using test::DevManager;
using test::DevMessage;
using test::RelayHost;

// Moves this test's process into a mount namespace of its own (each test
// runs in a process of its own), so the file systems it mounts are seen by
// it and its children only.
bool privateMounts() {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A small tmpfs at `dir` that can be filled or made read-only.
class SmallDisk {
 public:
  explicit SmallDisk(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    mounted_ =
        ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

  // Writes a file until the disk is full.
  void fill() {
    const int fd =
        ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // Down to the last bytes, so that no save of any size fits.
    while (::write(fd, block.data(), 1) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  void readOnly(bool on) {
    const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (on ? MS_RDONLY : 0);
    ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", flags, "size=4m,mode=0700"), 0) << errno;
  }
  void free() { ::unlink((dir_ + "/filler").c_str()); }

 private:
  std::string dir_;
  bool mounted_ = false;
};

struct Refusal {
  const char* name;
  const char* error;  // what the program logs
  std::function<void(SmallDisk&)> start, end;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

const Refusal kRefusals[] = {
    {"full", "no space left on device", [](SmallDisk& d) { d.fill(); },
     [](SmallDisk& d) { d.free(); }},
    {"read-only", "read-only file system", [](SmallDisk& d) { d.readOnly(true); },
     [](SmallDisk& d) { d.readOnly(false); }},
};

// Still running (a process that ended is a zombie until it is waited for).
bool alive(int pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A command that appends its ID to `marker`.
std::string command(const std::string& id, const std::string& marker) {
  return test::commandMessage(id, "terminal.run",
                              R"({"command":"echo )" + id + " >> " + marker + R"("})");
}

// How many distinct events of `type` the Manager has from the node.
std::size_t countOf(const DevManager& manager, const std::string& node, const std::string& type) {
  std::size_t n = 0;
  for (const DevMessage& m : manager.messages(node).value_or(std::vector<DevMessage>{})) {
    n += m.type == type && !m.duplicate ? 1 : 0;
  }
  return n;
}

// Every file of the directory that the program wrote decodes as JSON: a
// refused save left the old content whole.
void expectWholeJSONFiles(const std::string& dir) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name == "filler" || name.ends_with(".pem") ||
        name.ends_with(".key")) {
      continue;
    }
    auto text = readFile(e.path().string());
    ASSERT_TRUE(text) << e.path();
    EXPECT_TRUE(parseJson(*text).has_value()) << e.path() << ": " << *text;
  }
}

class DiskFaultsTest : public ::testing::TestWithParam<Refusal> {
 protected:
  void SetUp() override {
    if (!privateMounts()) GTEST_SKIP() << "needs root and mount namespaces";
    disk_.emplace(tmp_.file("disk"));
    if (!disk_->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    ASSERT_TRUE(manager_.started());
  }

  bool logged(const std::string& log, const std::string& what) const {
    const std::string lower = toLowerASCII(log);
    return lower.find(what) != std::string::npos &&
           lower.find(GetParam().error) != std::string::npos;
  }

  test::TempDir tmp_;
  std::optional<SmallDisk> disk_;
  DevManager manager_;
  const std::string marker_ = tmp_.file("runs");
};

// The agent cannot record the command's acceptance: it does not run it,
// and the session ends. Sent again once the disk takes writes, it runs.
TEST_P(DiskFaultsTest, AgentStateDirectory) {
  AgentProcess agent(AgentOptions{manager_.url(), tmp_.file("disk"), {"--heartbeat", "1s"}});
  ASSERT_TRUE(agent.waitForLog("msg=\"agent connected\"")) << agent.log();
  const std::string node = agent.state().NodeID;

  GetParam().start(*disk_);
  ASSERT_TRUE(manager_.send(node, command("cmd-1", marker_)).has_value());
  EXPECT_TRUE(DevManager::waitFor([&] { return logged(agent.log(), ""); }, 20s)) << agent.log();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(readFile(marker_).has_value()) << "a command ran that could not be recorded";
  EXPECT_EQ(countOf(manager_, node, "command.accepted"), 0u);
  expectWholeJSONFiles(tmp_.file("disk"));

  GetParam().end(*disk_);
  // As the Manager does with a command that was never accepted.
  ASSERT_TRUE(DevManager::waitFor(
      [&] {
        if (countOf(manager_, node, "command.accepted") > 0) return true;
        (void)manager_.send(node, command("cmd-1", marker_));
        std::this_thread::sleep_for(2s);
        return false;
      },
      60s));
  ASSERT_TRUE(
      DevManager::waitFor([&] { return countOf(manager_, node, "command.result") > 0; }, 20s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(readFile(marker_).value_or(""), "cmd-1\n");
  EXPECT_EQ(countOf(manager_, node, "command.result"), 1u);
  expectWholeJSONFiles(tmp_.file("disk"));
  EXPECT_TRUE(alive(agent.process().pid()));
}

// The relay cannot write the node's file: its durable events still pass on
// to the Manager (the relay holds them in memory until they are
// acknowledged, the node keeps them in its journal until then), nothing on
// disk is damaged, and once the disk takes writes the node's next change
// brings its file up to date.
TEST_P(DiskFaultsTest, RelayStore) {
  RelayHost relay({"--upstream", manager_.url(), "--scope-cluster", "shanghai-lab"},
                  tmp_.file("disk"));
  ASSERT_TRUE(relay.started()) << relay.log();
  AgentProcess agent(AgentOptions{relay.url(), "", {"--heartbeat", "1s"}});
  ASSERT_TRUE(agent.waitForLog("msg=\"agent connected\"")) << agent.log() << relay.log();
  const std::string node = agent.state().NodeID;
  ASSERT_TRUE(manager_.waitForNode(node, [](const test::DevNode& n) { return n.connected; }));

  GetParam().start(*disk_);
  ASSERT_TRUE(manager_.send(node, command("cmd-1", marker_)).has_value());
  EXPECT_TRUE(DevManager::waitFor(
      [&] { return logged(relay.log(), "persist relay node state"); }, 20s))
      << relay.log();
  ASSERT_TRUE(
      DevManager::waitFor([&] { return countOf(manager_, node, "command.result") > 0; }, 60s))
      << relay.log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(countOf(manager_, node, "command.accepted"), 1u);
  EXPECT_EQ(countOf(manager_, node, "command.result"), 1u);
  EXPECT_EQ(readFile(marker_).value_or(""), "cmd-1\n");
  EXPECT_FALSE(logged(relay.log(), "downstream relay ended")) << relay.log();
  expectWholeJSONFiles(tmp_.file("disk"));

  GetParam().end(*disk_);
  ASSERT_TRUE(manager_.send(node, command("cmd-2", marker_)).has_value());
  ASSERT_TRUE(
      DevManager::waitFor([&] { return countOf(manager_, node, "command.result") > 1; }, 60s))
      << relay.log();
  EXPECT_TRUE(alive(relay.process().pid()));
  // The relay's outbox empties once the Manager has acknowledged.
  EXPECT_TRUE(DevManager::waitFor(
      [&] {
        for (const auto& e : std::filesystem::directory_iterator(relay.statePath() + ".d")) {
          if (readFile(e.path().string()).value_or("").find("\"outbox\"") != std::string::npos) {
            return false;
          }
        }
        return true;
      },
      10s));
  expectWholeJSONFiles(tmp_.file("disk"));
}

INSTANTIATE_TEST_SUITE_P(Disks, DiskFaultsTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& p) {
                           return std::string(p.param.name) == "full" ? "Full" : "ReadOnly";
                         });

}  // namespace
}  // namespace korvo
