#include "relay/relay_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "relay/relay_server.h"
#include "support/io_thread.h"
#include "support/temp_dir.h"

namespace korvo::relay {
namespace {

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

const Time kAt = Time::fromUnix(1706745599, 500000000);

class RelayStateTest : public ::testing::Test {
 protected:
  std::unique_ptr<RelayState> open() {
    return std::make_unique<RelayState>(tmp_.file("host-relay.json"), [] { return kAt; });
  }
  void enroll(RelayState& state, const std::string& id, const std::string& token = "tok",
              std::int64_t epoch = 3, const std::string& controller = "") {
    io_.run(state.enrolled(id, token, epoch, controller));
  }
  std::string nodeFile(const std::string& name) {
    std::filesystem::create_directories(tmp_.file("host-relay.json.d"));
    return tmp_.file("host-relay.json.d/" + name);
  }

  test::TempDir tmp_;
  test::IoThread io_;
};

TEST(SafeNodeFileNameTest, Table) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"node-1_A.b", "node-1_A.b.json"},
      {"  node-2 ", "node-2.json"},
      {std::string(128, 'a'), std::string(128, 'a') + ".json"},
      {std::string(129, 'a'), std::nullopt},
      {"", std::nullopt},
      {"a/b", std::nullopt},
      {"a b", std::nullopt},
      {".hidden", std::nullopt},
      {"..", std::nullopt},
      {"n\xc3\xa9", std::nullopt},
  };
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(safeNodeFileName(id), want);
  }
}

// The node's file, byte for byte, in a 0700 directory with mode 0600; a
// restarted store knows the node again.
TEST_F(RelayStateTest, EnrollmentWritesTheNodeFileAndARestartLoadsIt) {
  {
    auto state = open();
    enroll(*state, "node-1", "secret", 7, "ctrl-1");
  }
  const std::string file = nodeFile("node-1.json");
  EXPECT_EQ(readFile(file).value_or(""),
            R"({"node_id":"node-1","connection_token":"secret","assignment_epoch":7,)"
            R"("controller_node_id":"ctrl-1","updated_at":"2024-01-31T23:59:59.5Z"})");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(tmp_.file("host-relay.json.d")), 0700u);
  auto again = open();
  auto node = again->node("node-1");
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->ConnectionToken, "secret");
  EXPECT_EQ(node->AssignmentEpoch, 7);
  EXPECT_TRUE(again->validCredential("node-1", "secret"));
}

// Re-enrolling keeps the queues; forgetting removes the file for good.
TEST_F(RelayStateTest, ReenrollKeepsQueuesAndForgetRemovesTheFile) {
  test::writeTextFile(nodeFile("n1.json"),
                      R"({"node_id":"n1","connection_token":"a","assignment_epoch":1,)"
                      R"("desired":[{"type":"desired.snapshot", "instances":[]}],)"
                      R"("outbox":[{"type":"command.accepted","event_id":"evt_12345678"}],)"
                      R"("updated_at":"2024-01-01T00:00:00Z"})");
  auto state = open();
  enroll(*state, "n1", "b", 2);
  const std::string text = readFile(nodeFile("n1.json")).value_or("");
  EXPECT_NE(text.find(R"("desired":[{"type":"desired.snapshot", "instances":[]}])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("outbox":[{"type":"command.accepted","event_id":"evt_12345678"}])"),
            std::string::npos)
      << text;
  EXPECT_TRUE(state->validCredential("n1", "b"));
  io_.run(state->forget("n1"));
  EXPECT_FALSE(std::filesystem::exists(nodeFile("n1.json")));
  EXPECT_FALSE(open()->node("n1").has_value());
}

// Unsafe IDs live in memory only; a blank-padded ID is filed under its
// trimmed name but looked up as given.
TEST_F(RelayStateTest, UnsafeNodeIDsAreNotPersisted) {
  auto state = open();
  for (const std::string& id : std::vector<std::string>{"a/b", "a b", ".x", std::string(129, 'z')}) {
    enroll(*state, id);
    EXPECT_TRUE(state->validCredential(id, "tok")) << id;
  }
  enroll(*state, " padded ");
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.file("host-relay.json.d"))) {
    files.push_back(e.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"padded.json"});
  EXPECT_TRUE(state->node(" padded ").has_value());
  EXPECT_FALSE(state->node("padded").has_value());
}

// The single-file form of older hosts moves into the node directory; a
// directory holding only a broken file counts as empty.
TEST_F(RelayStateTest, LegacyFileIsMigrated) {
  test::writeTextFile(nodeFile("broken.json"), "{not json");
  test::writeTextFile(tmp_.file("host-relay.json"),
                      R"({"nodes":{"n1":{"connection_token":"t1","assignment_epoch":2,)"
                      R"("updated_at":"2024-01-01T00:00:00Z"},"n2":null}})");
  auto state = open();
  auto n1 = state->node("n1");
  ASSERT_TRUE(n1.has_value());
  EXPECT_EQ(n1->NodeID, "n1");
  EXPECT_TRUE(state->validCredential("n1", "t1"));
  EXPECT_FALSE(state->node("n2").has_value());
  EXPECT_TRUE(std::filesystem::exists(nodeFile("n1.json")));
  EXPECT_FALSE(std::filesystem::exists(tmp_.file("host-relay.json")));
}

TEST_F(RelayStateTest, CredentialsAndControllerID) {
  auto state = open();
  enroll(*state, "n1", "token-1");
  EXPECT_TRUE(state->validCredential("n1", "token-1"));
  EXPECT_FALSE(state->validCredential("n1", "token-2"));
  EXPECT_FALSE(state->validCredential("n1", "token-11"));
  EXPECT_FALSE(state->validCredential("n1", ""));
  EXPECT_FALSE(state->validCredential("n2", "token-1"));

  EXPECT_EQ(state->localControllerNodeID(), "");
  state->setControllerStatePath(" " + tmp_.file("controller.json") + " ");
  EXPECT_EQ(state->localControllerNodeID(), "");
  test::writeTextFile(tmp_.file("controller.json"), R"({"node_id":"  ctrl-9 \n"})");
  EXPECT_EQ(state->localControllerNodeID(), "ctrl-9");
}

TEST(RelayStateMemoryTest, EmptyStatePathWritesNothing) {
  test::TempDir tmp;
  test::IoThread io;
  {
    RelayState state("  ");
    io.run(state.enrolled("n1", "t", 1, ""));
    EXPECT_TRUE(state.node("n1").has_value());
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(BearerTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Bearer abc", "abc"}, {"  Bearer   abc  ", "abc"}, {"abc", "abc"},
      {"bearer abc", "bearer abc"}, {"Bearer", "Bearer"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(bearer(in), want) << in;
}

}  // namespace
}  // namespace korvo::relay
