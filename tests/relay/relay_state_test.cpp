/*
 * Exercises RelayState from outside: enrolling nodes, queueing durable events in an outbox,
 * caching desired-state messages, and what of that the node files keep. Most cases use a fixture
 * whose open() builds a store over one path in a temporary directory, so ending a store and
 * opening another plays a restart. Awaited operations are run to their end on an IoThread, while
 * cacheDesired and acknowledge return at once and may leave a save in the background. Destroying
 * the store waits for such saves, so cases that rely on them end it first or await saved().
 * Failures and delays come in through a FileLayer given to the constructor.
 */
#include "relay/relay_state.h"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/co_spawn.hpp>
#include <thread>
#include <condition_variable>

#include "base/json_reader.h"
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "base/files.h"
#include "relay/relay_events.h"
#include "relay/relay_server.h"
#include "support/faulty_files.h"
#include "support/io_thread.h"
#include "support/temp_dir.h"

namespace korvo::relay {
namespace {

using namespace std::chrono_literals;

// The permission bits with the file type masked off. A failed stat gives 0, so a missing file
// shows up as a wrong mode in the comparison.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The clock of the stores under test. The half second in nanoseconds comes out as
// 2024-01-31T23:59:59.5Z in a node file, and being fixed it lets a case compare that file byte for
// byte.
const Time kAt = Time::fromUnix(1706745599, 500000000);

// Copies each text into a string of its own, so the result doesn't depend on the entries living
// on; many callers pass a temporary.
template <typename Entries>
std::vector<std::string> texts(const Entries& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.emplace_back(e.text());
  return out;
}
// For the optional that outbox() returns: none reads as an empty list, so a comparison fails with
// a message instead of dereferencing nothing. The call inside picks the template, an exact match
// for a vector, and so doesn't recurse.
std::vector<std::string> texts(const std::optional<std::vector<OutboxEntry>>& box) {
  return box ? texts(*box) : std::vector<std::string>{};
}

// The test framework builds a new fixture for each case, so no case sees the files of another.
class RelayStateTest : public ::testing::Test {
 protected:
  // Handed out as a pointer so that a case can end the store early with reset(). Each call reads
  // the files anew.
  std::unique_ptr<RelayState> open() {
    return std::make_unique<RelayState>(tmp_.file("host-relay.json"), [] { return kAt; });
  }
  // Waits for the enrollment, so on return the node's file is there if the ID gives a file name;
  // several cases read the directory right after this.
  void enroll(RelayState& state, const std::string& id, const std::string& token = "tok",
              std::int64_t epoch = 3, const std::string& controller = "") {
    io_.run(state.enrolled(id, token, epoch, controller));
  }
  // Creates the directory too, so that a case can put files in place before any store has run. The
  // directory's name is the state path with ".d" added.
  std::string nodeFile(const std::string& name) {
    std::filesystem::create_directories(tmp_.file("host-relay.json.d"));
    return tmp_.file("host-relay.json.d/" + name);
  }

  // Declared before io_ and therefore destroyed after it, so the directory outlasts the thread.
  test::TempDir tmp_;
  test::IoThread io_;
};

// An ID gives either its trimmed self plus ".json" or no name at all; no character is replaced.
// 128 characters is the longest accepted, 129 gives none. A slash or ".." would point out of the
// node directory, and a leading dot, an inner blank and non-ASCII bytes are refused as well.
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
  // Empty queues are left out of the file altogether: neither "desired" nor "outbox" appears.
  EXPECT_EQ(readFile(file).value_or(""),
            R"({"node_id":"node-1","connection_token":"secret","assignment_epoch":7,)"
            R"("controller_node_id":"ctrl-1","updated_at":"2024-01-31T23:59:59.5Z"})");
  EXPECT_EQ(modeOf(file), 0600u);
  // nodeFile() is first called after the store has made the directory, and create_directories
  // leaves an existing one alone, so this is the mode the store chose.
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
  // The blank after the first comma of the desired message has to survive: the search below finds
  // it only if the cached message is written back as the text it came in, not serialised anew.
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
  // The removal was awaited, so a second store over the same path can be opened while the first
  // still lives.
  EXPECT_FALSE(open()->node("n1").has_value());
}

// Unsafe IDs live in memory only; a blank-padded ID is filed under its
// trimmed name but looked up as given.
TEST_F(RelayStateTest, UnsafeNodeIDsAreNotPersisted) {
  auto state = open();
  // The last ID is one character over the limit for file names.
  for (const std::string& id : std::vector<std::string>{"a/b", "a b", ".x", std::string(129, 'z')}) {
    enroll(*state, id);
    EXPECT_TRUE(state->validCredential(id, "tok")) << id;
  }
  enroll(*state, " padded ");
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.file("host-relay.json.d"))) {
    files.push_back(e.path().filename().string());
  }
  // Five nodes are enrolled and one file exists, so the four unsafe IDs left nothing behind, not
  // even under an altered name.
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
  // The legacy record has no node_id of its own; the key it stood under supplies it.
  EXPECT_EQ(n1->NodeID, "n1");
  EXPECT_TRUE(state->validCredential("n1", "t1"));
  // A null record yields no node, and it doesn't keep n1 from being migrated.
  EXPECT_FALSE(state->node("n2").has_value());
  EXPECT_TRUE(std::filesystem::exists(nodeFile("n1.json")));
  EXPECT_FALSE(std::filesystem::exists(tmp_.file("host-relay.json")));
}

// A migration cut short by a failed write keeps the legacy file, and the
// next start finishes it: no node of the old file, nor its queued events, is
// lost, whichever write fails.
TEST_F(RelayStateTest, FailedMigrationWriteIsFinishedByTheNextStart) {
  // Each node has its own token and one queued event, so the loss or mixing up of either record
  // shows.
  const std::string legacy =
      R"({"nodes":{"n1":{"connection_token":"t1","assignment_epoch":1,)"
      R"("outbox":[{"type":"command.result","event_id":"evt_11111111"}]},)"
      R"("n2":{"connection_token":"t2","assignment_epoch":1,)"
      R"("outbox":[{"type":"command.result","event_id":"evt_22222222"}]}}})";
  // Each pass lets another file step fail, counting up from 0. The loop ends with the first pass
  // in which the fault was never reached, so it follows the number of steps the migration takes
  // without a bound to keep up to date.
  for (int failAt = 0;; ++failAt) {
    SCOPED_TRACE(testing::Message() << "failing step " << failAt);
    // Node files left by the previous pass would hide a failure, so each pass starts from the
    // legacy file alone.
    std::filesystem::remove_all(tmp_.path());
    std::filesystem::create_directories(tmp_.path());
    test::writeTextFile(tmp_.file("host-relay.json"), legacy);
    test::FaultyFiles faulty(failAt);
    { RelayState first(tmp_.file("host-relay.json"), [] { return kAt; }, faulty); }
    // The store with the failing files is gone. This one uses the default file layer and has to
    // get from whatever was left to the full result.
    auto state = open();
    for (const std::string id : {"n1", "n2"}) {
      auto node = state->node(id);
      ASSERT_TRUE(node.has_value()) << id;
      EXPECT_TRUE(state->validCredential(id, id == "n1" ? "t1" : "t2"));
      ASSERT_EQ(node->Outbox.size(), 1u) << id;
      EXPECT_TRUE(std::filesystem::exists(nodeFile(id + ".json")));
    }
    // Removing the legacy file has to be the last step: if it went while a node was still
    // unwritten, a failure in between would lose that node.
    EXPECT_FALSE(std::filesystem::exists(tmp_.file("host-relay.json")));
    // Tested at the end so that the pass without a failure is checked like the others.
    if (!faulty.tripped()) break;
  }
}

TEST_F(RelayStateTest, CredentialsAndControllerID) {
  auto state = open();
  enroll(*state, "n1", "token-1");
  EXPECT_TRUE(state->validCredential("n1", "token-1"));
  EXPECT_FALSE(state->validCredential("n1", "token-2"));
  // The right token is a prefix of this one, and the empty one below is a prefix of the right
  // token; both must fail, so the whole strings have to match.
  EXPECT_FALSE(state->validCredential("n1", "token-11"));
  EXPECT_FALSE(state->validCredential("n1", ""));
  EXPECT_FALSE(state->validCredential("n2", "token-1"));

  EXPECT_EQ(state->localControllerNodeID(), "");
  // The path is trimmed before use. A file that doesn't exist yet gives an empty ID, not an error.
  state->setControllerStatePath(" " + tmp_.file("controller.json") + " ");
  EXPECT_EQ(state->localControllerNodeID(), "");
  // Written after the path was set and without setting it again, so the ID can't have been fixed
  // when the path was given. Inside the raw string, \n is a JSON escape: it becomes a newline,
  // which is trimmed off with the blanks.
  test::writeTextFile(tmp_.file("controller.json"), R"({"node_id":"  ctrl-9 \n"})");
  EXPECT_EQ(state->localControllerNodeID(), "ctrl-9");
}

// A file layer whose writes fail while `failing` is set.
class SwitchedFiles : public FileLayer {
 public:
  // Atomic because a save in the background may read it while the test thread switches it.
  std::atomic<bool> failing = false;
  Result<void> write(int fd, std::string_view data) override {
    // Returns before any byte is written; the other file operations still work.
    if (failing) return fail("injected write failure");
    return FileLayer::write(fd, data);
  }
};

// Of a durable type but without an event ID, so the store has to supply one.
const std::string kResultNoID = R"({"type":"command.result","command_id":"c1","status":"ok"})";
// resultWithID(3) carries evt-100003. Adding 100000 keeps the IDs equally long for all the numbers
// used here.
std::string resultWithID(int i) {
  return R"({"type":"command.result","event_id":"evt-)" + std::to_string(100000 + i) + R"("})";
}

TEST_F(RelayStateTest, OutboxStoresDurableEventsOnceUpToItsBound) {
  auto state = open();
  enroll(*state, "n1");
  auto first = io_.run(state->persistEvent("n1", kResultNoID));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->durable);
  // The ID was put in by the store, so it has to be taken from the returned text, which is also
  // what gets sent.
  const std::string id = relayEventID(first->text());
  ASSERT_TRUE(id.starts_with("evt_"));
  // Stored before it is sent: the file holds it already.
  EXPECT_NE(readFile(nodeFile("n1.json")).value_or("").find(id), std::string::npos);
  // Giving the returned text back counts as a repeat, since its ID is already in the outbox:
  // nothing is added and the text stays as it is.
  auto again = io_.run(state->persistEvent("n1", std::string(first->text())));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->text(), first->text());
  EXPECT_EQ(state->outbox("n1")->size(), 1u);

  // Neither is stored: a heartbeat is not of a durable type, and the other has a number where the
  // ID should be a string. They pass through unchanged, without an error.
  for (const std::string& other : {std::string(R"({"type":"heartbeat"})"),
                                   std::string(R"({"type":"command.accepted","event_id":7})")}) {
    auto passed = io_.run(state->persistEvent("n1", other));
    ASSERT_TRUE(passed.has_value());
    EXPECT_FALSE(passed->durable);
    EXPECT_EQ(passed->text(), other);
  }
  // A node without a record has no outbox to hold the event, yet the call succeeds and still
  // reports it as durable; n1's outbox doesn't grow.
  auto unknown = io_.run(state->persistEvent("nobody", kResultNoID));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->durable);
  EXPECT_EQ(state->outbox("n1")->size(), 1u);

  // The result tells whether anything was removed, so an unknown ID gives false and changes
  // nothing.
  EXPECT_FALSE(state->acknowledge("n1", "evt-unknown-1"));
  EXPECT_TRUE(state->acknowledge("n1", id));
  EXPECT_TRUE(state->outbox("n1")->empty());

  // The outbox was emptied just above, so numbers 0 to 1023 fill it exactly to its bound of 1024.
  for (int i = 0; i < 1024; ++i) {
    ASSERT_TRUE(io_.run(state->persistEvent("n1", resultWithID(i))).has_value()) << i;
  }
  // The 1025th event is refused with an error; no older one is pushed out to make room.
  auto full = io_.run(state->persistEvent("n1", resultWithID(1024)));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "Relay Outbox is full (1024 events)");
  // A repeat needs no room, so a full outbox still accepts it.
  EXPECT_TRUE(io_.run(state->persistEvent("n1", resultWithID(5))).has_value());
  // A restarted store holds them all, in order.
  state.reset();
  auto reopened = open();
  const auto box = reopened->outbox("n1");
  ASSERT_EQ(box->size(), 1024u);
  EXPECT_EQ(box->front().text(), resultWithID(0));
  EXPECT_EQ(box->back().text(), resultWithID(1023));
}

// A failed write is logged and leaves the event in memory: the session goes
// on, and the node's next save writes it with whatever came since.
TEST_F(RelayStateTest, FailedWriteKeepsTheEventForTheNextSave) {
  SwitchedFiles files;
  // Built by hand because open() has no way to pass a file layer.
  auto state = std::make_unique<RelayState>(tmp_.file("host-relay.json"), [] { return kAt; }, files);
  enroll(*state, "n1");
  // The enrollment was written while writes still worked, so this is a whole file without any
  // event.
  const std::string before = readFile(nodeFile("n1.json")).value_or("");
  files.failing = true;
  auto kept = io_.run(state->persistEvent("n1", resultWithID(1)));
  // The caller isn't told of the failed write; an error here would end the session over an event
  // that memory still holds.
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->durable);
  EXPECT_EQ(texts(state->outbox("n1")), std::vector<std::string>{resultWithID(1)});
  EXPECT_EQ(readFile(nodeFile("n1.json")).value_or(""), before);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.file("host-relay.json.d"))) {
    names.push_back(e.path().filename().string());
  }
  // Just the node's file is left, so the failed save took its temporary file away.
  EXPECT_EQ(names, std::vector<std::string>{"n1.json"});

  files.failing = false;
  // Event 1 is already in memory, so this repeat doesn't add a second entry. Together with event 2
  // it must be on disk once the store has ended, though its first write failed.
  ASSERT_TRUE(io_.run(state->persistEvent("n1", resultWithID(1))).has_value());
  ASSERT_TRUE(io_.run(state->persistEvent("n1", resultWithID(2))).has_value());
  const std::vector<std::string> both{resultWithID(1), resultWithID(2)};
  EXPECT_EQ(texts(state->outbox("n1")), both);
  state.reset();
  EXPECT_EQ(texts(open()->outbox("n1")), both);
}

// Every step of a node file save (temporary file, write, flush, close,
// rename, directory flush) fails in turn during each kind of change: the
// file left behind is always whole and holds the node as it was before or
// after the change, and no change is refused for it (memory stays as
// changed, for the next save).
TEST_F(RelayStateTest, EveryFailedSaveLeavesAWholeNodeFile) {
  const std::string desired1 =
      R"({"type":"desired.config","config":{"instance_id":"i1","generation":1}})";
  // Same instance, higher generation: not a repeat of the first, so caching it changes the record.
  const std::string desired2 =
      R"({"type":"desired.config","config":{"instance_id":"i1","generation":2}})";
  struct Change {
    const char* name;
    // Makes the change; false when it reported a failure.
    std::function<bool(RelayState&)> run;
  };
  const Change changes[] = {
      {"persist",
       [&](RelayState& s) { return io_.run(s.persistEvent("n1", resultWithID(3))).has_value(); }},
      {"acknowledge", [](RelayState& s) { return s.acknowledge("n1", "evt-100001"); }},
      {"cache desired",
       [&](RelayState& s) {
         s.cacheDesired("n1", desired2);
         return true;
       }},
      {"enroll again",
       [&](RelayState& s) {
         io_.run(s.enrolled("n1", "tok-2", 4, ""));
         return true;
       }},
  };
  for (const Change& change : changes) {
    int failures = 0;
    // As in the migration case, one pass for each failing step until a pass gets through
    // untouched, here repeated for each kind of change.
    for (int failAt = 0;; ++failAt) {
      SCOPED_TRACE(testing::Message() << change.name << ", failing step " << failAt);
      std::filesystem::remove_all(tmp_.path());
      std::filesystem::create_directories(tmp_.path());
      {
        // Set up with working files: a credential, two events and one desired message. The end of
        // the block waits for the saves, so `before` is read from a settled file.
        auto state = open();
        enroll(*state, "n1");
        for (int i = 1; i <= 2; ++i)
          ASSERT_TRUE(io_.run(state->persistEvent("n1", resultWithID(i))));
        state->cacheDesired("n1", desired1);
      }
      const RelayNode before = *open()->node("n1");

      // Made after the setup, so the steps it counts are those of the store that makes the change.
      test::FaultyFiles faulty(failAt);
      std::optional<RelayNode> inMemory;
      bool reported = false;
      {
        RelayState state(
            tmp_.file("host-relay.json"), [] { return kAt; }, faulty);
        reported = change.run(state);
        // Taken before the store ends: it is the node as changed, whether or not the save worked.
        inMemory = state.node("n1");
      }  // waits for the saves in the background
      ASSERT_TRUE(inMemory);
      const auto onDisk = open()->node("n1");
      ASSERT_TRUE(onDisk) << "the node file is whole after any failure";
      // The new content goes to a temporary file and takes the node file's place by a rename. A
      // failure before the rename leaves the old record, one after it, such as in the directory
      // flush, the new one; a mixture of both is never right.
      EXPECT_TRUE(*onDisk == before || *onDisk == *inMemory);
      if (!reported) ++failures;
      for (const auto& entry :
           std::filesystem::directory_iterator(tmp_.file("host-relay.json.d"))) {
        // A temporary file must not stay behind, whichever step failed.
        EXPECT_FALSE(entry.path().filename().string().starts_with(".relay-state-")) << entry.path();
      }
      if (!faulty.tripped()) {
        // Without a failure the file must hold the new record. The second check makes sure the
        // change did something; otherwise the either-or comparison above would prove nothing.
        EXPECT_EQ(*onDisk, *inMemory);
        EXPECT_NE(*onDisk, before);
        break;
      }
    }
    EXPECT_EQ(failures, 0);
  }
}

// Loading gives every stored durable event a usable ID, drops what is not
// durable and compacts the desired cache, and writes the files again.
TEST_F(RelayStateTest, StartUpNormalisesOutboxAndDesiredCache) {
  // The outbox holds a heartbeat to be dropped, a result without an ID and an event with a usable
  // one. In the desired cache an instance stands before a snapshot, which makes it obsolete, and a
  // heartbeat doesn't belong there.
  test::writeTextFile(nodeFile("n1.json"),
                      R"({"node_id":"n1","connection_token":"a","assignment_epoch":1,)"
                      R"("desired":[{"type":"desired.instance","instance":{"id":"a"}},)"
                      R"({"type":"desired.snapshot","instances":[]},{"type":"heartbeat"}],)"
                      R"("outbox":[{"type":"heartbeat"},{"type":"command.result", "x":1},)"
                      R"({"type":"command.accepted","event_id":"evt_12345678"}],)"
                      R"("updated_at":"2024-01-01T00:00:00Z"})");
  auto state = open();
  const auto box = state->outbox("n1");
  ASSERT_EQ(box->size(), 2u);
  EXPECT_TRUE(relayEventID((*box)[0].text()).starts_with("evt_"));
  // The ID kept beside the entry has to be the one inside its text, since acknowledgements are
  // matched by ID.
  EXPECT_EQ((*box)[0].eventID(), relayEventID((*box)[0].text()));
  // Putting in an ID serialises the message anew: the blank before "x" is gone and the ID stands
  // ahead of "type". The entry below already had an ID and keeps its bytes.
  EXPECT_NE((*box)[0].text().find(R"("type":"command.result","x":1})"), std::string::npos);
  EXPECT_EQ((*box)[1].text(), R"({"type":"command.accepted","event_id":"evt_12345678"})");
  EXPECT_EQ(texts(state->node("n1")->Desired),
            std::vector<std::string>{R"({"type":"desired.snapshot","instances":[]})"});
  // Nothing has changed the node since the store was opened, so start-up itself must have written
  // this. Otherwise the new ID would be a different one after the next restart.
  const std::string text = readFile(nodeFile("n1.json")).value_or("");
  EXPECT_NE(text.find(relayEventID((*box)[0].text())), std::string::npos) << text;
  EXPECT_EQ(text.find("heartbeat"), std::string::npos) << text;
}

TEST_F(RelayStateTest, DesiredCacheIsKeptCompactAndOnDisk) {
  auto state = open();
  enroll(*state, "n1");
  const std::string a = R"({"type":"desired.instance","instance":{"id":"a"}})";
  const std::string snapshot = R"({"type":"desired.snapshot","instances":[]})";
  // The snapshot replaces what was cached before it, while the instance sent after it is newer and
  // stays: a, config, snapshot, a comes down to snapshot, a. The message for a node without a
  // record leaves n1 alone.
  state->cacheDesired("n1", a);
  state->cacheDesired("n1", R"({"type":"desired.config","config":{"instance_id":"a","generation":0}})");
  state->cacheDesired("n1", snapshot);
  state->cacheDesired("n1", a);
  state->cacheDesired("nobody", a);
  EXPECT_EQ(texts(state->node("n1")->Desired), (std::vector<std::string>{snapshot, a}));
  // Ends the store before the file is read again, since cacheDesired doesn't wait for its save.
  state.reset();
  EXPECT_EQ(texts(open()->node("n1")->Desired), (std::vector<std::string>{snapshot, a}));
}

// Messages as deep as a peer may send them are kept a level or two down in
// the node's file; a restarted store still reads the file, the node and
// its queues byte for byte.
TEST_F(RelayStateTest, DeepMessagesReadBackAfterARestart) {
  // nested(3) gives "[[[]]]". The object around it adds one level, so kMaxJsonDepth - 1 arrays
  // make a message of exactly kMaxJsonDepth. In the node file it also stands inside the record and
  // the queue's array, so reading that file has to allow for levels beyond the limit of a single
  // message.
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  // Each message is an object holding arrays nested to the limit.
  const std::string event = R"({"type":"command.result","event_id":"evt_deep","deep":)" +
                            nested(kMaxJsonDepth - 1) + "}";
  const std::string desired =
      R"({"type":"desired.snapshot","instances":[],"deep":)" + nested(kMaxJsonDepth - 1) + "}";
  std::string stored;
  {
    auto state = open();
    enroll(*state, "n1");
    auto kept = io_.run(state->persistEvent("n1", event));
    ASSERT_TRUE(kept.has_value());
    ASSERT_TRUE(kept->durable);
    stored = std::string(kept->text());
    state->cacheDesired("n1", desired);
    ASSERT_EQ(texts(state->node("n1")->Desired), std::vector<std::string>{desired});
  }
  auto again = open();
  auto node = again->node("n1");
  ASSERT_TRUE(node.has_value());
  EXPECT_TRUE(again->validCredential("n1", "tok"));
  EXPECT_EQ(texts(node->Desired), std::vector<std::string>{desired});
  ASSERT_EQ(again->outbox("n1")->size(), 1u);
  EXPECT_EQ(again->outbox("n1")->front().text(), stored);
}

// The outbox's ID index against the rules of the outbox: an event is stored
// once, an acknowledgement removes every entry of its ID and nothing for
// another, and a restarted store (whose file may hold an ID twice, as an
// older host could leave it) finds the same entries.
TEST_F(RelayStateTest, OutboxIndexFollowsTheOutbox) {
  const auto event = [](const std::string& id) {
    return R"({"type":"command.accepted","event_id":")" + id + R"("})";
  };
  // The file holds evt-twice-1 twice, and loading keeps both entries, as the first step's list
  // shows.
  test::writeTextFile(nodeFile("n1.json"),
                      R"({"node_id":"n1","connection_token":"tok","assignment_epoch":3,"outbox":[)" +
                          event("evt-twice-1") + "," + event("evt-first-1") + "," +
                          event("evt-twice-1") + R"(],"updated_at":"2024-01-01T00:00:00Z"})");
  auto state = open();
  struct Step {
    std::string op;  // "store", "ack" or "restart"
    std::string id;
    bool changed;  // stored anew, or removed
    std::vector<std::string> want;  // the outbox's IDs after the step
  };
  // Acknowledging evt-twice-1 removes the first and third entries in one go, so doing it again
  // finds nothing, and storing it afterwards appends it at the end, not at its old place. After
  // each restart the index has to come from the file, and the steps that follow one check that it
  // still finds, misses and removes the right entries.
  const Step steps[] = {
      {"store", "evt-first-1", false, {"evt-twice-1", "evt-first-1", "evt-twice-1"}},
      {"store", "evt-new-1", true, {"evt-twice-1", "evt-first-1", "evt-twice-1", "evt-new-1"}},
      {"ack", "evt-twice-1", true, {"evt-first-1", "evt-new-1"}},
      {"ack", "evt-twice-1", false, {"evt-first-1", "evt-new-1"}},
      {"store", "evt-twice-1", true, {"evt-first-1", "evt-new-1", "evt-twice-1"}},
      {"restart", "", false, {"evt-first-1", "evt-new-1", "evt-twice-1"}},
      {"ack", "evt-unknown", false, {"evt-first-1", "evt-new-1", "evt-twice-1"}},
      {"ack", "evt-first-1", true, {"evt-new-1", "evt-twice-1"}},
      {"store", "evt-first-1", true, {"evt-new-1", "evt-twice-1", "evt-first-1"}},
      {"restart", "", false, {"evt-new-1", "evt-twice-1", "evt-first-1"}},
      {"store", "evt-new-1", false, {"evt-new-1", "evt-twice-1", "evt-first-1"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.op + " " + step.id);
    if (step.op == "store") {
      auto r = io_.run(state->persistEvent("n1", event(step.id)));
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->stored, step.changed);
    } else if (step.op == "ack") {
      EXPECT_EQ(state->acknowledge("n1", step.id), step.changed);
    } else {
      // Ended first, so that its saves are done before the next store loads. Assigning open()
      // straight away would load the file while the old store was still alive.
      state.reset();
      state = open();
    }
    std::vector<std::string> ids;
    const auto box = state->outbox("n1");
    for (const OutboxEntry& e : *box) {
      EXPECT_EQ(e.eventID(), relayEventID(e.text()));
      ids.push_back(e.eventID());
    }
    EXPECT_EQ(ids, step.want);
    // The byte total must equal the summed lengths of the texts, with an ID held twice counted
    // twice, so additions and removals both have to keep it in step.
    EXPECT_EQ(state->totals().outboxBytes, [&] {
      std::size_t n = 0;
      for (const auto& id : step.want) n += event(id).size();
      return n;
    }());
  }
}

// The byte budgets: an event that would take the outbox past its budget is
// refused as a full outbox is (a repeat of a stored one is not), an empty
// outbox takes any one event; the desired cache lets its oldest entries go.
TEST_F(RelayStateTest, ByteBudgets) {
  const std::string big = R"({"type":"command.result","event_id":"evt-big-1","pad":")" +
                          std::string(1000, 'x') + R"("})";
  const std::string second = R"({"type":"command.result","event_id":"evt-second-1","pad":")" +
                             std::string(1000, 'y') + R"("})";
  const std::string small = R"({"type":"command.result","event_id":"evt-small-1"})";
  const std::string config1 = R"({"type":"desired.config","config":{"instance_id":"i","generation":1},"pad":")" +
                              std::string(600, 'a') + R"("})";
  const std::string config2 = R"({"type":"desired.config","config":{"instance_id":"i","generation":2},"pad":")" +
                              std::string(600, 'b') + R"("})";
  RelayLimits limits;
  // With `big` stored, exactly small.size() bytes are left: `small` fits to the last byte, while
  // `second`, with its 1000 characters of padding, does not.
  limits.outboxBytes = big.size() + small.size();
  // One byte short of holding both configurations, so caching the second has to push out the
  // first.
  limits.desiredBytes = config1.size() + config2.size() - 1;
  RelayState state(tmp_.file("host-relay.json"), [] { return kAt; }, realFiles(), limits);
  enroll(state, "n1");

  ASSERT_TRUE(io_.run(state.persistEvent("n1", big)).has_value());
  auto refused = io_.run(state.persistEvent("n1", second));
  ASSERT_FALSE(refused.has_value());
  // Full by bytes, but the message gives the number of events held, here 1.
  EXPECT_EQ(refused.error().message(), "Relay Outbox is full (1 events)");
  EXPECT_TRUE(io_.run(state.persistEvent("n1", big)).has_value());
  EXPECT_TRUE(io_.run(state.persistEvent("n1", small)).has_value());
  EXPECT_EQ(texts(state.outbox("n1")), (std::vector<std::string>{big, small}));
  // Both entries go, because only an outbox that is empty may exceed its budget.
  ASSERT_TRUE(state.acknowledge("n1", "evt-big-1"));
  ASSERT_TRUE(state.acknowledge("n1", "evt-small-1"));
  // Larger than the whole budget, into an empty outbox.
  const std::string huge = R"({"type":"command.result","event_id":"evt-huge-1","pad":")" +
                           std::string(5000, 'z') + R"("})";
  // Without this exception an event longer than the budget could never be stored.
  EXPECT_TRUE(io_.run(state.persistEvent("n1", huge)).has_value());

  ASSERT_TRUE(state.cacheDesired("n1", config1));
  ASSERT_TRUE(state.cacheDesired("n1", config2));
  // The older entry made room for the newer one. The outbox refuses what is new instead, as its
  // events are owed to the parent until acknowledged.
  EXPECT_EQ(texts(state.desired("n1")), std::vector<std::string>{config2});
  EXPECT_EQ(state.totals().desiredBytes, config2.size());
}

// A refusal of a credential forgets the node only while its record holds
// that credential.
TEST_F(RelayStateTest, ForgetIfTokenSparesAReplacedCredential) {
  auto state = open();
  enroll(*state, "n1", "old-token");
  enroll(*state, "n1", "new-token");
  // A refusal of the old credential that arrives after a new enrollment must not throw away the
  // new one, neither in memory nor on disk.
  EXPECT_FALSE(io_.run(state->forgetIfToken("n1", "old-token")));
  EXPECT_TRUE(state->validCredential("n1", "new-token"));
  EXPECT_TRUE(std::filesystem::exists(nodeFile("n1.json")));
  EXPECT_TRUE(io_.run(state->forgetIfToken("n1", "new-token")));
  EXPECT_FALSE(state->node("n1").has_value());
  EXPECT_FALSE(std::filesystem::exists(nodeFile("n1.json")));
}

// Renames wait while the gate is shut.
class GatedFiles : public FileLayer {
 public:
  // Stops a save with its data written but the node's own file still the old one. It counts itself
  // as waiting even when the gate is open, then passes at once. Waiting releases the mutex, so
  // setOpen() can get in, and the real rename runs without it.
  Result<void> rename(const std::string& from, const std::string& to) override {
    {
      std::unique_lock lock(mu_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --waiting_;
    }
    return FileLayer::rename(from, to);
  }
  void setOpen(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    changed_.notify_all();
  }
  // Gives up after ten seconds and returns false, so a save that never comes fails the case
  // instead of hanging it.
  bool waitForARename() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  // Open at first, so enrolling goes through.
  bool open_ = true;
};

// saved() resumes only once the node's file holds what the map holds (the
// bridge hands a desired message to the node after that).
TEST_F(RelayStateTest, SavedWaitsForTheFile) {
  // Declared before the store and so destroyed after it, as the store still renames files while it
  // finishes its saves.
  GatedFiles files;
  RelayState state(tmp_.file("host-relay.json"), [] { return kAt; }, files);
  enroll(state, "n1");
  // Shut after the enrollment, so the rename held up is that of the desired message.
  files.setOpen(false);
  ASSERT_TRUE(state.cacheDesired("n1", R"({"type":"desired.snapshot","instances":[]})"));
  std::atomic<bool> resumed = false;
  // Spawned, not run to its end: this thread has to stay free to open the gate that the coroutine
  // is waiting behind.
  boost::asio::co_spawn(
      io_.executor(),
      [&]() -> net::Task<void> {
        co_await state.saved("n1");
        resumed = true;
      },
      boost::asio::detached);
  ASSERT_TRUE(files.waitForARename());
  // Time for a coroutine that doesn't wait to show itself. On a slow machine this can miss a
  // mistake, but it can't fail a store that waits as it must.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(resumed);
  files.setOpen(true);
  // Up to 1000 rounds of 10 ms, about ten seconds, before the case is given up.
  for (int i = 0; i < 1000 && !resumed; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(resumed);
  // Read with no further waiting: the message must be in the file by the time saved() has resumed.
  EXPECT_NE(readFile(nodeFile("n1.json")).value_or("").find("desired.snapshot"), std::string::npos);
}

TEST(RelayStateMemoryTest, EmptyStatePathWritesNothing) {
  test::TempDir tmp;
  test::IoThread io;
  {
    // A path of nothing but blanks is accepted as no path, and the node can still be enrolled and
    // found in memory.
    RelayState state("  ");
    io.run(state.enrolled("n1", "t", 1, ""));
    EXPECT_TRUE(state.node("n1").has_value());
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// The scheme is taken off only when spelled exactly "Bearer" with a token after it; blanks around
// either part are dropped. Anything else comes back as it is: a bare token, "bearer" in lower
// case, or the word on its own.
TEST(BearerTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Bearer abc", "abc"}, {"  Bearer   abc  ", "abc"}, {"abc", "abc"},
      {"bearer abc", "bearer abc"}, {"Bearer", "Bearer"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(bearer(in), want) << in;
}

}  // namespace
}  // namespace korvo::relay
