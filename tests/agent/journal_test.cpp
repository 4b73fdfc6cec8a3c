#include "agent/control/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/json_reader.h"
#include "protocol/events.h"
#include "support/faulty_files.h"
#include "support/temp_dir.h"

namespace korvo::agent {
namespace {

namespace fs = std::filesystem;

constexpr const char* kManager = "https://manager.test";
constexpr const char* kNode = "node-1";

// Counts the files the journal replaces, to prove that a call wrote nothing.
class CountingFiles : public FileLayer {
 public:
  Result<void> rename(const std::string& from, const std::string& to) override {
    ++renames;
    return FileLayer::rename(from, to);
  }
  int renames = 0;
};

std::shared_ptr<AgentEventJournal> openOK(const std::string& path,
                                          const std::string& manager = kManager,
                                          const std::string& node = kNode,
                                          FileLayer& files = realFiles()) {
  auto opened = AgentEventJournal::open(path, manager, node, files);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
  if (!opened) return nullptr;
  EXPECT_FALSE(opened->saveError.has_value()) << opened->saveError->message();
  return opened->journal;
}

JsonFields resultBody(const std::string& commandID) {
  return {{"type", jsonString("command.result")},
          {"command_id", jsonString(commandID)},
          {"status", jsonString("succeeded")},
          {"result", jsonString("ok <done> & \"quoted\"")}};
}

std::string member(const std::string& event, std::string_view key) {
  return std::string(rawMember(event, key).value_or(std::nullopt).value_or(""));
}
std::string eventID(const std::string& event) {
  auto v = parseJson(member(event, "event_id"));
  return v && v->is_string() ? std::string(v->get_string()) : "";
}
std::uint64_t fileNextSequence(const std::string& path) {
  auto doc = parseJson(*readFile(path));
  return doc->at("next_sequence").to_number<std::uint64_t>();
}

// A journal file with `count` events, written as text so large files are
// cheap to make.
std::string journalText(std::size_t count) {
  std::string text = std::string("{\"manager\":\"") + kManager + "\",\"node_id\":\"" + kNode +
                     "\",\"next_sequence\":" + std::to_string(count + 1) + ",\"events\":[";
  for (std::size_t i = 1; i <= count; ++i) {
    if (i > 1) text += ',';
    text += "{\"command_id\":\"c" + std::to_string(i) + "\",\"event_id\":\"evt_" +
            std::to_string(i) + "\",\"sequence\":" + std::to_string(i) +
            ",\"type\":\"command.accepted\"}";
  }
  return text + "]}";
}

TEST(AgentEventJournalTest, NewFileShape) {
  test::TempDir tmp;
  const std::string path = tmp.file("state/agent.json.outbox");
  auto journal = openOK(path);
  ASSERT_TRUE(journal);
  EXPECT_EQ(*readFile(path),
            R"({"manager":"https://manager.test","node_id":"node-1","next_sequence":1})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(journal->pending().empty());
}

TEST(AgentEventJournalTest, EventsAreNumberedStoredAndResentByteForByte) {
  test::TempDir tmp;
  const std::string path = tmp.file("agent.json.outbox");
  std::vector<std::string> sent;
  {
    auto journal = openOK(path);
    for (const char* id : {"c1", "c2", "c3"}) sent.push_back(*journal->enqueue(resultBody(id)));
    EXPECT_EQ(journal->pending(), sent);
  }
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(member(sent[i], "sequence"), std::to_string(i + 1));
    EXPECT_TRUE(protocol::isWellFormedEventID(eventID(sent[i])));
    EXPECT_EQ(eventID(sent[i]).size(), 40u);
  }
  // Keys in ascending byte order, with the writer's escaping.
  EXPECT_EQ(
      sent[0],
      R"({"command_id":"c1","event_id":")" + eventID(sent[0]) +
          R"(","result":"ok \u003cdone\u003e \u0026 \"quoted\"","sequence":1,"status":"succeeded","type":"command.result"})");
  EXPECT_EQ(*readFile(path),
            R"({"manager":"https://manager.test","node_id":"node-1","next_sequence":4,"events":[)" +
                sent[0] + "," + sent[1] + "," + sent[2] + "]}");

  auto reopened = openOK(path);
  EXPECT_EQ(reopened->pending(), sent);
  EXPECT_EQ(member(*reopened->enqueue(resultBody("c4")), "sequence"), "4");
}

// Events read back from disk are kept as the exact text found there, even
// where a re-encoding would differ.
TEST(AgentEventJournalTest, StoredTextIsKeptExactly) {
  test::TempDir tmp;
  const std::string path = tmp.file("agent.json.outbox");
  const std::string odd =
      R"({ "type": "command.accepted", "event_id":"evt_odd-spacing" , "x":1.50 })";
  test::writeTextFile(path,
                      std::string(R"({"manager":"https://manager.test","node_id":"node-1",)") +
                          R"("next_sequence":0,"events":[)" + odd + "]}");
  auto journal = openOK(path);
  EXPECT_EQ(journal->pending(), std::vector<std::string>{odd});
  const std::string next = *journal->enqueue(resultBody("c1"));
  EXPECT_EQ(member(next, "sequence"), "1");  // a stored 0 counts as 1
  EXPECT_EQ(*readFile(path),
            std::string(R"({"manager":"https://manager.test","node_id":"node-1",)") +
                R"("next_sequence":2,"events":[)" + odd + "," + next + "]}");
}

TEST(AgentEventJournalTest, AcknowledgeRemovesEveryMatchAndNothingElse) {
  test::TempDir tmp;
  const std::string path = tmp.file("agent.json.outbox");
  // Two events share an ID; one event is not an object and one has a
  // numeric event_id: neither can match, both stay.
  test::writeTextFile(
      path,
      std::string(R"({"manager":"https://manager.test","node_id":"node-1","next_sequence":9,)") +
          R"("events":[{"event_id":"evt_a","sequence":1},{"event_id":"evt_b","sequence":2},)"
          R"([1,2],{"event_id":12345678},{"event_id":"evt_\u0062","sequence":5},)"
          R"({"event_id":"evt_c","sequence":6}]})");
  CountingFiles files;
  auto journal = openOK(path, kManager, kNode, files);

  struct Step {
    std::string id;
    bool removed;
    std::vector<std::string> left;  // sequences or raw texts of what stays
  };
  const Step steps[] = {
      {"evt_b", true, {"1", "[1,2]", R"({"event_id":12345678})", "6"}},
      {"evt_b", false, {"1", "[1,2]", R"({"event_id":12345678})", "6"}},
      {"  \t", false, {"1", "[1,2]", R"({"event_id":12345678})", "6"}},
      {"", false, {"1", "[1,2]", R"({"event_id":12345678})", "6"}},
      {"12345678", false, {"1", "[1,2]", R"({"event_id":12345678})", "6"}},
      {"EVT_A", false, {"1", "[1,2]", R"({"event_id":12345678})", "6"}},
      {" evt_a", false, {"1", "[1,2]", R"({"event_id":12345678})", "6"}},
      {"evt_a", true, {"[1,2]", R"({"event_id":12345678})", "6"}},
  };
  int writes = 0;
  for (const Step& s : steps) {
    auto r = journal->acknowledge(s.id);
    ASSERT_TRUE(r.has_value()) << s.id;
    EXPECT_EQ(*r, s.removed) << s.id;
    if (s.removed) ++writes;
    EXPECT_EQ(files.renames, writes) << "a file write for '" << s.id << "'";
    std::vector<std::string> left;
    for (const std::string& e : journal->pending()) {
      const std::string seq = member(e, "sequence");
      left.push_back(seq.empty() ? e : seq);
    }
    EXPECT_EQ(left, s.left) << s.id;
    EXPECT_EQ(openOK(path)->pending(), journal->pending()) << s.id;
  }
}

TEST(AgentEventJournalTest, AcknowledgeOfTheMiddleEventKeepsOrder) {
  test::TempDir tmp;
  const std::string path = tmp.file("agent.json.outbox");
  CountingFiles files;
  auto journal = openOK(path, kManager, kNode, files);
  std::vector<std::string> sent;
  for (const char* id : {"c1", "c2", "c3"}) sent.push_back(*journal->enqueue(resultBody(id)));
  const std::string before = *readFile(path);
  const int writesBefore = files.renames;

  EXPECT_EQ(journal->acknowledge(eventID(sent[1])), true);
  EXPECT_EQ(journal->pending(), (std::vector<std::string>{sent[0], sent[2]}));
  EXPECT_NE(*readFile(path), before);
  const std::string after = *readFile(path);
  EXPECT_EQ(journal->acknowledge(eventID(sent[1])), false);
  EXPECT_EQ(files.renames, writesBefore + 1);
  EXPECT_EQ(*readFile(path), after);
  EXPECT_EQ(openOK(path)->pending(), (std::vector<std::string>{sent[0], sent[2]}));
}

// The backlog the metrics show: how many wait, and since when the oldest
// has been held; an acknowledgement of the oldest moves it to the next one,
// and events read from the file count from the opening.
TEST(AgentEventJournalTest, BacklogFollowsEnqueuesAndAcknowledgements) {
  test::TempDir tmp;
  const std::string path = tmp.file("agent.json.outbox");
  auto journal = openOK(path);
  EXPECT_EQ(journal->backlog().events, 0u);
  EXPECT_FALSE(journal->backlog().oldestSince.has_value());

  const auto beforeFirst = std::chrono::steady_clock::now();
  const std::string first = *journal->enqueue(resultBody("c1"));
  const auto afterFirst = std::chrono::steady_clock::now();
  const std::string second = *journal->enqueue(resultBody("c2"));
  auto backlog = journal->backlog();
  EXPECT_EQ(backlog.events, 2u);
  ASSERT_TRUE(backlog.oldestSince.has_value());
  EXPECT_GE(*backlog.oldestSince, beforeFirst);
  EXPECT_LE(*backlog.oldestSince, afterFirst);

  ASSERT_EQ(journal->acknowledge(eventID(first)), true);
  backlog = journal->backlog();
  EXPECT_EQ(backlog.events, 1u);
  ASSERT_TRUE(backlog.oldestSince.has_value());
  EXPECT_GE(*backlog.oldestSince, afterFirst);

  const auto beforeOpen = std::chrono::steady_clock::now();
  auto reopened = openOK(path);
  EXPECT_EQ(reopened->backlog().events, 1u);
  EXPECT_GE(reopened->backlog().oldestSince.value_or(beforeFirst), beforeOpen);
  ASSERT_EQ(reopened->acknowledge(eventID(second)), true);
  EXPECT_EQ(reopened->backlog().events, 0u);
  EXPECT_FALSE(reopened->backlog().oldestSince.has_value());
}

TEST(AgentEventJournalTest, AnotherIdentitySetsTheFileAside) {
  struct Case {
    std::string manager;
    std::string node;
  };
  const Case cases[] = {
      {"https://manager.test/", kNode},  // a trailing slash is another Manager
      {"https://other.test", kNode},
      {kManager, "node-2"},
  };
  const Time stamp = Time::fromUnix(1706745599, 123456789);
  for (const Case& c : cases) {
    test::TempDir tmp;
    const std::string path = tmp.file("agent.json.outbox");
    const std::string old = journalText(3);
    test::writeTextFile(path, old);
    auto opened =
        AgentEventJournal::open(path, c.manager, c.node, realFiles(), [&] { return stamp; });
    ASSERT_TRUE(opened.has_value()) << c.manager << " " << c.node;
    ASSERT_FALSE(opened->saveError.has_value());
    EXPECT_EQ(*readFile(path + ".orphaned-20240131T235959.123456789Z"), old);
    EXPECT_EQ(*readFile(path), R"({"manager":")" + c.manager + R"(","node_id":")" + c.node +
                                   R"(","next_sequence":1})");
    EXPECT_TRUE(opened->journal->pending().empty());
    EXPECT_EQ(member(*opened->journal->enqueue(resultBody("c1")), "sequence"), "1");
  }
}

TEST(AgentEventJournalTest, OpenFailures) {
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"{\"manager\":", "decode Agent event Journal: invalid JSON"},
      {R"({"manager":"https://manager.test","node_id":"node-1","next_sequence":-1})",
       "decode Agent event Journal: json: cannot decode"},
      {R"({"manager":"https://manager.test","node_id":"node-1","events":{}})",
       "decode Agent event Journal: json: cannot decode"},
      {journalText(4097),
       "Agent durable event Journal is full: 4097 pending events exceeds limit 4096"},
  };
  for (const Case& c : cases) {
    test::TempDir tmp;
    const std::string path = tmp.file("agent.json.outbox");
    test::writeTextFile(path, c.content);
    auto r = AgentEventJournal::open(path, kManager, kNode);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error);
    EXPECT_EQ(isError(r.error(), kJournalFull), c.error.starts_with("Agent durable"));
    EXPECT_EQ(*readFile(path), c.content);
  }
  // A path that exists but cannot be read as a file is not a fresh start.
  test::TempDir tmp;
  fs::create_directory(tmp.file("agent.json.outbox"));
  EXPECT_FALSE(AgentEventJournal::open(tmp.file("agent.json.outbox"), kManager, kNode).has_value());
}

TEST(AgentEventJournalTest, FullJournalRefusesAndKeepsTheFile) {
  test::TempDir tmp;
  const std::string path = tmp.file("agent.json.outbox");
  test::writeTextFile(path, journalText(4096));
  auto journal = openOK(path);
  ASSERT_TRUE(journal);
  const std::string before = *readFile(path);

  auto r = journal->enqueue(resultBody("c-late"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Agent durable event Journal is full (4096 events)");
  EXPECT_TRUE(isError(r.error(), kJournalFull));
  EXPECT_TRUE(isError(r.error().wrap("report command result"), kJournalFull));
  EXPECT_FALSE(isError(Error("Agent durable event Journal is full"), kJournalFull));
  EXPECT_EQ(*readFile(path), before);
  EXPECT_EQ(journal->pending().size(), 4096u);

  // Room again after one acknowledgement, numbered after everything before.
  ASSERT_EQ(journal->acknowledge("evt_17"), true);
  EXPECT_EQ(member(*journal->enqueue(resultBody("c-late")), "sequence"), "4097");
}

TEST(AgentEventJournalTest, MalformedMemberValueIsRefused) {
  test::TempDir tmp;
  const std::string path = tmp.file("agent.json.outbox");
  auto journal = openOK(path);
  const std::string before = *readFile(path);
  auto r = journal->enqueue({{"type", jsonString("instance.observation")}, {"observation", "{"}});
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(*readFile(path), before);
  EXPECT_EQ(member(*journal->enqueue(resultBody("c1")), "sequence"), "1");
}

// A save that fails at any step leaves memory as it was before the call
// and the file in agreement with memory: nothing lost, nothing duplicated,
// no sequence number used twice or skipped.
TEST(AgentEventJournalTest, EveryFailedSaveLeavesMemoryAndFileInAgreement) {
  enum class Op { Enqueue, Acknowledge };
  for (Op op : {Op::Enqueue, Op::Acknowledge}) {
    int failures = 0;
    for (int failAt = 0;; ++failAt) {
      SCOPED_TRACE(testing::Message() << (op == Op::Enqueue ? "enqueue" : "acknowledge")
                                      << " failing operation " << failAt);
      test::TempDir tmp;
      const std::string path = tmp.file("agent.json.outbox");
      auto journal = openOK(path);
      std::vector<std::string> sent;
      for (const char* id : {"c1", "c2"}) sent.push_back(*journal->enqueue(resultBody(id)));

      test::FaultyFiles faulty(failAt);
      auto faultyJournal = openOK(path, kManager, kNode, faulty);
      ASSERT_EQ(faulty.operations(), 0) << "opening an existing journal writes nothing";
      bool succeeded = false;
      if (op == Op::Enqueue) {
        auto r = faultyJournal->enqueue(resultBody("c3"));
        if ((succeeded = r.has_value())) sent.push_back(*r);
      } else {
        auto r = faultyJournal->acknowledge(eventID(sent[0]));
        if ((succeeded = r.has_value())) {
          EXPECT_TRUE(*r);
          sent.erase(sent.begin());
        }
      }
      const bool tripped = faulty.tripped();

      EXPECT_EQ(faultyJournal->pending(), sent);
      EXPECT_EQ(openOK(path)->pending(), sent);
      const std::uint64_t onDisk = fileNextSequence(path);
      EXPECT_EQ(onDisk, op == Op::Enqueue && succeeded ? 4u : 3u);
      for (const auto& entry : fs::directory_iterator(tmp.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".agent-outbox-"))
            << entry.path();
      }
      if (!tripped) {
        EXPECT_TRUE(succeeded);
        break;
      }
      if (!succeeded) ++failures;
      // The sequence in memory is the one on disk: none skipped, none reused.
      EXPECT_EQ(member(*faultyJournal->enqueue(resultBody("c4")), "sequence"),
                std::to_string(onDisk));
    }
    EXPECT_GT(failures, 0);
  }
}

TEST(AgentEventJournalTest, ConcurrentProducersGetDistinctSequences) {
  test::TempDir tmp;
  const std::string path = tmp.file("agent.json.outbox");
  auto journal = openOK(path);
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = journal->enqueue(resultBody("c" + std::to_string(t) + "-" + std::to_string(i)));
        EXPECT_TRUE(r.has_value());
        if (i % 2 == 1 && r) {
          EXPECT_EQ(journal->acknowledge(eventID(*r)), true);
        }
      }
    });
  }
  threads.clear();
  const auto left = journal->pending();
  EXPECT_EQ(left.size(), static_cast<std::size_t>(kThreads * kEach / 2));
  for (std::size_t i = 1; i < left.size(); ++i) {
    EXPECT_LT(std::stoull(member(left[i - 1], "sequence")),
              std::stoull(member(left[i], "sequence")));
  }
  EXPECT_EQ(openOK(path)->pending(), left);
  EXPECT_EQ(fileNextSequence(path), static_cast<std::uint64_t>(kThreads * kEach + 1));
}

}  // namespace
}  // namespace korvo::agent
