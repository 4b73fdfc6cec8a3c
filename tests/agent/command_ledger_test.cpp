/*
 * Checks the ledger that decides whether a delivered command is executed, waited for or answered
 * from a stored result, and that keeps this across agent restarts. Most tests open a ledger
 * through Fixture, which supplies a temporary path, a clock set by hand and a file layer that can
 * be told to fail. They then call begin() and complete() and compare records(), the file's text
 * and the number of renames. A restart is played by opening the same path under another session
 * name.
 */
#include "agent/control/command_ledger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/faulty_files.h"
#include "support/temp_dir.h"
#include "support/vectors.h"

namespace korvo::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kManager = "https://manager.test";
constexpr const char* kNode = "node-1";
// The half second matters: it must show up as ".5Z" in the file and as nine digits in the name of
// a file set aside.
const Time kNow = Time::fromUnix(1706745599, 500000000);  // 2024-01-31T23:59:59.5Z

// Real files until armed, then a FaultyFiles counting from the arming, so a
// fault can be aimed at one call after an open that saves.
class ArmedFiles : public FileLayer {
 public:
  void arm(int failAt) { faulty_.emplace(failAt); }
  // Back to real files; whether the armed fault was hit.
  bool disarm() {
    // Read before the reset below, which destroys the layer that knows the answer.
    const bool tripped = faulty_ && faulty_->tripped();
    faulty_.reset();
    return tripped;
  }

  Result<void> mkdirAll(const std::string& dir, unsigned mode) override {
    return target().mkdirAll(dir, mode);
  }
  Result<std::string> createTemp(const std::string& dir, const std::string& name,
                                 int& fd) override {
    return target().createTemp(dir, name, fd);
  }
  Result<void> write(int fd, std::string_view data) override { return target().write(fd, data); }
  Result<void> fsync(int fd) override { return target().fsync(fd); }
  Result<void> close(int fd) override { return target().close(fd); }
  Result<void> rename(const std::string& from, const std::string& to) override {
    // Counted before the call is passed on, so a rename that fails counts as well. The tests use
    // the figure to tell how many saves were made.
    ++renames;
    return target().rename(from, to);
  }
  Result<void> fsyncDir(const std::string& dir) override { return target().fsyncDir(dir); }
  void remove(const std::string& path) override { target().remove(path); }

  int renames = 0;

 private:
  // Chosen anew for every call, so a ledger that is already open feels arm() and disarm() at once.
  // The cast gives both branches the same type.
  FileLayer& target() { return faulty_ ? static_cast<FileLayer&>(*faulty_) : realFiles(); }
  std::optional<test::FaultyFiles> faulty_;
};

struct Fixture {
  // `tmp` must stay ahead of `path`, whose initializer uses it; members are initialized in the
  // order they are declared.
  test::TempDir tmp;
  std::string path = tmp.file("agent.json.commands");
  Time now = kNow;
  ArmedFiles files;

  // The clock passed to the ledger reads `now` through this fixture, so a test moves time by
  // assigning f.now, and the fixture must outlive the ledgers it opens.
  std::shared_ptr<AgentCommandLedger> open(const std::string& session,
                                           const std::string& manager = kManager,
                                           const std::string& node = kNode) {
    auto opened =
        AgentCommandLedger::open(path, manager, node, session, files, [this] { return now; });
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    // The ASSERT macros return nothing and so cannot be used in a function with a result; the
    // failure is recorded above and the caller gets null.
    if (!opened) return nullptr;
    // An open can succeed and still carry an error from its save, so the two are checked apart.
    EXPECT_FALSE(opened->saveError.has_value()) << opened->saveError->message();
    return opened->ledger;
  }
};

// Two commands made here with the same payload differ only in their ID, which the fingerprint
// leaves out.
protocol::Command command(const std::string& id, const std::string& payload = "{}") {
  protocol::Command c;
  c.ID = id;
  c.NodeID = kNode;
  c.InstanceID = "inst-1";
  c.Action = "system.status";
  c.Payload = payload;
  c.Status = "pending";
  c.IssuedBy = "admin";
  c.CreatedAt = kNow;
  return c;
}

// The error text, or a marker that fails the comparison when the call
// unexpectedly succeeded.
std::string errorText(const Result<void>& r) { return r ? "<succeeded>" : r.error().message(); }

// An error is reported as a failure here, so the Wait returned for it cannot make a test pass that
// expects Wait.
BeginOutcome outcome(AgentCommandLedger& ledger, const protocol::Command& c) {
  auto r = ledger.begin(c);
  EXPECT_TRUE(r.has_value()) << c.ID << ": " << (r ? "" : r.error().message());
  return r ? r->first : BeginOutcome::Wait;
}

// A ledger file written as text, so large ones are cheap to make.
struct RecordSpec {
  std::string id;
  std::string status;
  Time updated;
};
// The fingerprint is computed from command(id), so a later begin(command(id)) counts as a replay
// of the same content. Nothing is escaped, so IDs and statuses must be free of quotes and
// backslashes.
std::string ledgerText(const std::vector<RecordSpec>& records) {
  std::string text =
      std::string("{\"manager\":\"") + kManager + "\",\"node_id\":\"" + kNode + "\",\"records\":{";
  bool first = true;
  for (const RecordSpec& r : records) {
    if (!first) text += ',';
    first = false;
    text += "\"" + r.id + "\":{\"command_id\":\"" + r.id + "\",\"fingerprint\":\"" +
            commandFingerprint(command(r.id)) + "\",\"action\":\"system.status\",\"status\":\"" +
            r.status + "\",\"session_id\":\"s-old\",\"updated_at\":\"" + formatRFC3339(r.updated) +
            "\"}";
  }
  return text + "}}";
}
std::vector<RecordSpec> manyRecords(std::size_t n, const std::string& status, Time updated) {
  std::vector<RecordSpec> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"r" + std::to_string(i), status, updated});
  return out;
}

TEST(CommandFingerprintTest, Vectors) {
  const auto doc = test::loadVector("fingerprints.json");
  const auto& cases = doc.at("cases").as_array();
  ASSERT_FALSE(cases.empty());
  for (const auto& v : cases) {
    protocol::Command c;
    // The expected fingerprints come from node, instance, action and payload; an ID that took part
    // would break every case.
    c.ID = "ignored";
    c.NodeID = std::string(v.at("node_id").as_string());
    c.InstanceID = std::string(v.at("instance_id").as_string());
    c.Action = std::string(v.at("action").as_string());
    // A null in the vectors leaves the payload empty, which is how an absent payload is expressed.
    if (!v.at("payload_raw").is_null()) c.Payload = std::string(v.at("payload_raw").as_string());
    EXPECT_EQ(commandFingerprint(c), std::string(v.at("fingerprint").as_string())) << c.Payload;
  }
}

TEST(AgentCommandLedgerTest, FileShape) {
  Fixture f;
  auto ledger = f.open("s1");
  // Opening writes the file at once, and a ledger without records has no "records" member.
  EXPECT_EQ(*readFile(f.path), R"({"manager":"https://manager.test","node_id":"node-1"})");
  const protocol::Command a = command("a");
  const protocol::Command b = command("B");  // "B" sorts before "a"
  ASSERT_EQ(outcome(*ledger, a), BeginOutcome::Execute);
  ASSERT_EQ(outcome(*ledger, b), BeginOutcome::Execute);
  // 23:59:59.5 plus 1.5 seconds is exactly midnight and one second, which crosses into February
  // and must be written without a fraction.
  f.now = kNow.add(1500ms);
  ASSERT_TRUE(ledger->complete(a, "succeeded", "up <3> days").has_value());
  // One fingerprint serves both records, since the two commands differ only in ID.
  const std::string fp = commandFingerprint(a);
  EXPECT_EQ(
      *readFile(f.path),
      R"({"manager":"https://manager.test","node_id":"node-1","records":{)"
      R"("B":{"command_id":"B","fingerprint":")" +
          fp +
          R"(","action":"system.status","status":"running","session_id":"s1","updated_at":"2024-01-31T23:59:59.5Z"},)"
          R"("a":{"command_id":"a","fingerprint":")" +
          fp +
          R"(","action":"system.status","status":"succeeded","result":"up \u003c3\u003e days","session_id":"s1","updated_at":"2024-02-01T00:00:01Z"}}})");
  // Reading the file back must give the same records, including the escaped angle brackets and
  // both time formats.
  EXPECT_EQ(f.open("s1")->records(), ledger->records());
}

// One command's life across deliveries and agent restarts.
TEST(AgentCommandLedgerTest, ExecuteWaitAnswerAndTheRestartRule) {
  Fixture f;
  const protocol::Command done = command("cmd-done");
  const protocol::Command killed = command("cmd-killed");
  {
    auto first = f.open("s1");
    EXPECT_EQ(outcome(*first, done), BeginOutcome::Execute);
    // The command is still running in this very session, so a second delivery must neither run it
    // again nor be answered yet.
    EXPECT_EQ(outcome(*first, done), BeginOutcome::Wait);
    ASSERT_TRUE(first->complete(done, "succeeded", "ok").has_value());
    EXPECT_EQ(outcome(*first, killed), BeginOutcome::Execute);
  }  // the process ends while cmd-killed runs

  f.now = kNow.add(1min);
  auto second = f.open("s2");
  // The result was stored by session s1, and the new session hands it out as it stands, with s1
  // still named as its session.
  auto answered = second->begin(done);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->first, BeginOutcome::Answer);
  EXPECT_EQ(answered->second.Status, "succeeded");
  EXPECT_EQ(answered->second.Result, "ok");
  EXPECT_EQ(answered->second.SessionID, "s1");

  // The new session finds a "running" record it did not start and cannot tell how far the command
  // got. It settles the record as failed, under its own name and time, instead of running the
  // command a second time.
  const AgentCommandRecord settled{"cmd-killed",
                                   commandFingerprint(killed),
                                   "system.status",
                                   "failed",
                                   "Agent restarted while this command was executing; target "
                                   "state is uncertain. Inspect the host before issuing a new "
                                   "command ID.",
                                   "s2",
                                   f.now};
  // The first delivery settles the record; the second must find it settled and give the same
  // answer.
  for (int delivery = 0; delivery < 2; ++delivery) {
    auto r = second->begin(killed);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, BeginOutcome::Answer);
    EXPECT_EQ(r->second, settled);
  }
  // No begin() is made in s3, so the settled record must have come from the file.
  EXPECT_EQ(f.open("s3")->records().at("cmd-killed"), settled);
  // A late success cannot replace the failure that has already been given as the answer.
  EXPECT_EQ(errorText(second->complete(killed, "succeeded", "late")),
            "command ledger already contains a different terminal result");
}

TEST(AgentCommandLedgerTest, ReplayedContentMustMatch) {
  Fixture f;
  auto ledger = f.open("s1");
  const protocol::Command base = command("cmd-1", R"({"command":"uname -a"})");
  ASSERT_EQ(outcome(*ledger, base), BeginOutcome::Execute);

  struct Case {
    const char* change;
    void (*apply)(protocol::Command&);
    bool refused;
  };
  // The payload is compared as raw text, so one added space makes it different content although
  // the JSON means the same. Who issued the command, when, and its delivery status may change
  // between deliveries.
  const Case cases[] = {
      {"payload white space",
       [](protocol::Command& c) { c.Payload = R"({"command": "uname -a"})"; }, true},
      {"payload absent", [](protocol::Command& c) { c.Payload.clear(); }, true},
      {"action", [](protocol::Command& c) { c.Action = "system.reboot"; }, true},
      {"node_id", [](protocol::Command& c) { c.NodeID = "node-2"; }, true},
      {"instance_id", [](protocol::Command& c) { c.InstanceID.clear(); }, true},
      {"issued_by", [](protocol::Command& c) { c.IssuedBy = "someone-else"; }, false},
      {"created_at", [](protocol::Command& c) { c.CreatedAt = kNow.add(1h); }, false},
      {"status and result",
       [](protocol::Command& c) {
         c.Status = "sent";
         c.Result = "x";
       },
       false},
  };
  for (const Case& c : cases) {
    protocol::Command changed = base;
    c.apply(changed);
    auto r = ledger->begin(changed);
    if (c.refused) {
      ASSERT_FALSE(r.has_value()) << c.change;
      EXPECT_EQ(r.error().message(), "command cmd-1 was replayed with different content");
      // complete() compares the content too, so a result for the changed command cannot land on
      // the stored one.
      EXPECT_EQ(errorText(ledger->complete(changed, "succeeded", "")),
                "command ledger record is missing or does not match");
    } else {
      ASSERT_TRUE(r.has_value()) << c.change;
      EXPECT_EQ(r->first, BeginOutcome::Wait) << c.change;
    }
  }
  // None of the refused or repeated calls may have moved the record on.
  EXPECT_EQ(ledger->records().at("cmd-1").Status, "running");
}

TEST(AgentCommandLedgerTest, RefusedRequests) {
  Fixture f;
  auto ledger = f.open("s1");
  // An ID made of white space counts as missing, not as a name.
  for (const char* id : {"", "   ", "\t\n"}) {
    auto r = ledger->begin(command(id));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "command ID is required");
  }
  const protocol::Command c = command("cmd-1");
  // A result without a begin() before it has no record to go to.
  EXPECT_EQ(errorText(ledger->complete(c, "succeeded", "")),
            "command ledger record is missing or does not match");
  ASSERT_EQ(outcome(*ledger, c), BeginOutcome::Execute);
  // Only the two terminal words are accepted, in lower case; "running" is a valid status of a
  // record but not a result.
  for (const char* status : {"running", "", "Succeeded", "done"}) {
    EXPECT_EQ(errorText(ledger->complete(c, status, "")),
              "command ledger result must be succeeded or failed");
  }
  EXPECT_EQ(ledger->records().size(), 1u);
  EXPECT_EQ(f.files.renames, 2);  // the open and the begin, nothing for the refusals
}

TEST(AgentCommandLedgerTest, CompleteIsIdempotentForTheSameOutcomeOnly) {
  Fixture f;
  auto ledger = f.open("s1");
  const protocol::Command c = command("cmd-1");
  ASSERT_EQ(outcome(*ledger, c), BeginOutcome::Execute);
  // Taken after the begin, so that the difference below counts the saves made by complete() alone.
  const int writes = f.files.renames;
  ASSERT_TRUE(ledger->complete(c, "failed", "exit status 1").has_value());
  const std::string file = *readFile(f.path);
  // With the clock an hour on, a second save would change updated_at. The unchanged file and the
  // single rename show that the repeat writes nothing.
  f.now = kNow.add(1h);
  ASSERT_TRUE(ledger->complete(c, "failed", "exit status 1").has_value());
  EXPECT_EQ(f.files.renames, writes + 1);
  EXPECT_EQ(*readFile(f.path), file);

  struct Case {
    const char* status;
    const char* result;
  };
  // A different status, a different text or a missing text is each enough to make it another
  // outcome.
  for (const Case& other :
       {Case{"succeeded", "exit status 1"}, Case{"failed", "exit status 2"}, Case{"failed", ""}}) {
    EXPECT_EQ(errorText(ledger->complete(c, other.status, other.result)),
              "command ledger already contains a different terminal result")
        << other.status << " " << other.result;
  }
  EXPECT_EQ(*readFile(f.path), file);
}

TEST(AgentCommandLedgerTest, PruningByAgeAtOpenAndAtANewID) {
  Fixture f;
  // The limit is 7 days, or 168 hours: the record of 169 hours goes and the one of exactly 168
  // stays. "old-running" stays at 30 days, because age removes finished records only.
  test::writeTextFile(f.path, ledgerText({
                                  {"old-done", "succeeded", kNow.add(-8 * 24h)},
                                  {"old-failed", "failed", kNow.add(-169h)},
                                  {"old-running", "running", kNow.add(-30 * 24h)},
                                  {"edge", "succeeded", kNow.add(-168h)},
                                  {"young", "failed", kNow.add(-6 * 24h)},
                              }));
  auto ledger = f.open("s1");
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& [id, rec] : ledger->records()) out.push_back(id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"edge", "old-running", "young"}));
  EXPECT_EQ(f.open("s1")->records(), ledger->records()) << "the pruned ledger is saved";

  // Two days on, "young" is 8 days old: a known ID prunes nothing, a new
  // one does.
  f.now = kNow.add(2 * 24h);
  // "young" is past the limit by now but still gives its answer, since a known ID is looked up
  // without pruning.
  EXPECT_EQ(outcome(*ledger, command("young")), BeginOutcome::Answer);
  EXPECT_EQ(ids(), (std::vector<std::string>{"edge", "old-running", "young"}));
  EXPECT_EQ(outcome(*ledger, command("new")), BeginOutcome::Execute);
  // "edge" is 9 days old and "young" 8, so both go when the new ID comes in; the running record
  // stays.
  EXPECT_EQ(ids(), (std::vector<std::string>{"new", "old-running"}));
}

TEST(AgentCommandLedgerTest, RecordLimit) {
  {
    // Full of young records: a new ID is refused, known IDs still answer.
    Fixture f;
    // Exactly at the limit, with records one hour old, so pruning by age cannot make room for a
    // new ID.
    test::writeTextFile(f.path, ledgerText(manyRecords(8192, "succeeded", kNow.add(-1h))));
    auto ledger = f.open("s1");
    ASSERT_TRUE(ledger);
    const std::string file = *readFile(f.path);
    auto r = ledger->begin(command("one-more"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Agent command ledger is full (8192 records)");
    // The refusal must leave the file as it was, without a half-added record.
    EXPECT_EQ(*readFile(f.path), file);
    EXPECT_EQ(outcome(*ledger, command("r17")), BeginOutcome::Answer);
  }
  {
    // Over the limit at open: the oldest terminal records go first, running
    // ones never.
    Fixture f;
    // 8190 running and 5 finished records make 8195, so 3 must go. The finished ones are 0 to 4
    // hours old, which makes t4, t3 and t2 the oldest; t0 and t1 fill the last two places.
    auto records = manyRecords(8190, "running", kNow.add(-40 * 24h));
    for (int i = 0; i < 5; ++i) {
      records.push_back({"t" + std::to_string(i), "succeeded", kNow.add(-std::chrono::hours(i))});
    }
    test::writeTextFile(f.path, ledgerText(records));
    auto kept = f.open("s1")->records();
    EXPECT_EQ(kept.size(), 8192u);
    EXPECT_TRUE(kept.contains("t0") && kept.contains("t1"));
    EXPECT_FALSE(kept.contains("t2") || kept.contains("t3") || kept.contains("t4"));
  }
  {
    Fixture f;
    // One record too many and all of them running, so there is nothing that may be pruned and the
    // open has to fail.
    const std::string text = ledgerText(manyRecords(8193, "running", kNow.add(-1h)));
    test::writeTextFile(f.path, text);
    // Called directly, since Fixture::open treats a failed open as a test failure.
    auto r =
        AgentCommandLedger::open(f.path, kManager, kNode, "s1", realFiles(), [] { return kNow; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Agent command ledger has 8193 records after pruning; limit is 8192");
    EXPECT_EQ(*readFile(f.path), text);
  }
}

TEST(AgentCommandLedgerTest, OpenSetsAsideOrRefusesOtherFiles) {
  const std::string own = ledgerText({{"c1", "succeeded", kNow}});
  struct Case {
    std::string content;
    std::string manager;
    std::string node;
    std::string error;  // empty: opened, with the old file set aside
  };
  // A file that belongs to another manager or node is set aside, while one that cannot be decoded
  // is refused. The manager is compared as text, so a trailing slash is enough to make it another
  // one.
  const Case cases[] = {
      {own, "https://manager.test/", kNode, ""},
      {own, kManager, "node-2", ""},
      {"{", kManager, kNode, "decode Agent command ledger: invalid JSON"},
      {R"({"manager":"https://manager.test","node_id":"node-1","records":[]})", kManager, kNode,
       "decode Agent command ledger: json: cannot decode array"},
      {R"({"manager":"https://manager.test","node_id":"node-1","records":{"x":{"updated_at":"yesterday"}}})",
       kManager, kNode, "decode Agent command ledger: "},
  };
  for (const Case& c : cases) {
    Fixture f;
    test::writeTextFile(f.path, c.content);
    auto r =
        AgentCommandLedger::open(f.path, c.manager, c.node, "s1", realFiles(), [] { return kNow; });
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.error;
      // Compared up to the length of the expected text, so a case may leave out the detail that
      // follows, as the one with the bad time does.
      EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error);
      // A refused file stays in place unchanged, so its content is not lost.
      EXPECT_EQ(*readFile(f.path), c.content);
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ledger->records().empty());
    // The name carries the time from the clock, so the old file is found under an exact path with
    // its content intact.
    EXPECT_EQ(*readFile(f.path + ".orphaned-20240131T235959.500000000Z"), c.content);
    // A new empty ledger for the requested manager and node takes the old path.
    EXPECT_EQ(*readFile(f.path),
              R"({"manager":")" + c.manager + R"(","node_id":")" + c.node + R"("})");
  }
  // Records without a records member, or with null, open as empty.
  Fixture f;
  test::writeTextFile(f.path,
                      R"({"manager":"https://manager.test","node_id":"node-1","records":null})");
  EXPECT_TRUE(f.open("s1")->records().empty());
}

// For every step of the save that can fail: memory and file agree
// afterwards (except that a settled restart stays settled in memory), and
// across the failed call and one redelivery the command runs exactly once.
TEST(AgentCommandLedgerTest, EveryFailedSaveKeepsOneExecution) {
  enum class Op { BeginNew, Complete, BeginAfterRestart };
  const std::pair<Op, const char*> ops[] = {
      {Op::BeginNew, "begin"}, {Op::Complete, "complete"}, {Op::BeginAfterRestart, "restart"}};
  for (const auto& [op, name] : ops) {
    int failures = 0;
    // Each round fails one file operation later than the last, and the loop ends at the first
    // round in which the fault is not reached. The number of steps in a save therefore need not be
    // known here.
    for (int failAt = 0;; ++failAt) {
      SCOPED_TRACE(testing::Message() << name << " failing operation " << failAt);
      Fixture f;
      const protocol::Command c = command("cmd-1");
      int executions = 0;
      auto count = [&](const Result<std::pair<BeginOutcome, AgentCommandRecord>>& r) {
        if (r && r->first == BeginOutcome::Execute) ++executions;
      };
      std::shared_ptr<AgentCommandLedger> ledger = f.open("s1");
      // For the other two operations the command is already started in s1, and this is the one
      // execution it may have.
      if (op != Op::BeginNew) count(ledger->begin(c));
      // Under a new session name the record left by s1 counts as interrupted.
      if (op == Op::BeginAfterRestart) ledger = f.open("s2");
      const auto before = ledger->records();

      // Armed only now, so the saves made by the opens and the begin above do not use up the
      // count.
      f.files.arm(failAt);
      bool succeeded = false;
      if (op == Op::Complete) {
        succeeded = ledger->complete(c, "succeeded", "ok").has_value();
      } else {
        auto r = ledger->begin(c);
        count(r);
        succeeded = r.has_value();
      }
      const bool tripped = f.files.disarm();
      const auto memory = ledger->records();
      // Needs real files again, as opening saves too. Opening alone does not settle a running
      // record, so this shows the file's state even in the restart case.
      const auto disk = f.open("s-check")->records();

      // Judged by the result of the call, not by whether the fault was hit.
      if (succeeded) {
        EXPECT_EQ(memory, disk);
        EXPECT_NE(memory, before);
      } else if (op == Op::BeginAfterRestart) {
        // The file still says "running", yet memory already holds the failure, so a redelivery in
        // this process cannot run the command. A later process finds the running record and
        // settles it again.
        EXPECT_EQ(disk, before);
        EXPECT_EQ(memory.at("cmd-1").Status, "failed");
      } else {
        // A change that could not be saved must be taken back in memory, or this process and the
        // next would decide differently.
        EXPECT_EQ(memory, before);
        EXPECT_EQ(disk, before);
      }
      // A failed save must also clean up its temporary file.
      for (const auto& entry : fs::directory_iterator(f.tmp.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".agent-commands-"))
            << entry.path();
      }

      // The redelivery, in this process and after a restart.
      if (op == Op::Complete) {
        // Works after both outcomes: a failed first call is done now, and a successful one is
        // repeated with the same result.
        EXPECT_TRUE(ledger->complete(c, "succeeded", "ok").has_value());
        EXPECT_EQ(f.open("s-check")->records().at("cmd-1").Status, "succeeded");
      } else {
        // If the first begin() failed, this one executes; if it succeeded, the command is running
        // or settled and is not started again. The open under "s-later" then stands for a restart,
        // where begin() must not execute either.
        auto again = ledger->begin(c);
        count(again);
        ASSERT_TRUE(again.has_value());
        count(f.open("s-later")->begin(c));
      }
      EXPECT_EQ(executions, 1);

      // The fault lay beyond the last file operation, so this was an undisturbed run and has to
      // succeed.
      if (!tripped) {
        EXPECT_TRUE(succeeded);
        break;
      }
      if (!succeeded) ++failures;
    }
    // Guards against a loop that ends without a single failed call and so proves nothing.
    EXPECT_GT(failures, 0);
  }
}

}  // namespace
}  // namespace korvo::agent
