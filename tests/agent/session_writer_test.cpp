#include "agent/control/session_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <condition_variable>
#include <future>
#include <mutex>

#include "agent/control/heartbeat.h"
#include "base/json_reader.h"
#include "protocol/messages.h"
#include "support/io_thread.h"
#include "support/temp_dir.h"
#include "transport/http_server.h"

namespace korvo::agent {
namespace {

using namespace std::chrono_literals;

// Files whose flush can be held until the test lets it go, and whose
// renames can be made to fail: a slow disk and a broken one.
class HeldFiles : public FileLayer {
 public:
  Result<void> fsync(int fd) override {
    std::unique_lock lock(mu_);
    if (holding_) {
      ++heldFlushes_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !holding_; });
    }
    lock.unlock();
    return FileLayer::fsync(fd);
  }
  Result<void> rename(const std::string& from, const std::string& to) override {
    {
      std::lock_guard lock(mu_);
      ++renames_;
      if (passBeforeFailing_ >= 0 && passBeforeFailing_-- == 0) failing_ = true;
      if (failing_) return fail(Error::fromErrno("injected fault", EIO));
    }
    return FileLayer::rename(from, to);
  }

  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    changed_.notify_all();
  }
  void heal() {
    std::lock_guard lock(mu_);
    failing_ = false;
    passBeforeFailing_ = -1;
  }
  // Renames after the next `pass` ones fail.
  void failRenamesAfter(int pass) {
    std::lock_guard lock(mu_);
    passBeforeFailing_ = pass;
  }
  // Waits until a flush is held.
  bool waitForHeldFlush() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return heldFlushes_ > 0; });
  }
  int renames() {
    std::lock_guard lock(mu_);
    return renames_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool failing_ = false;
  int passBeforeFailing_ = -1;
  int heldFlushes_ = 0;
  int renames_ = 0;
};

// The parent's side: a WebSocket server that keeps every message.
class Parent {
 public:
  Parent() {
    server_ = transport::HttpServer::create(
        io_.executor(), [this](transport::ServerExchange& ex) -> net::Task<void> {
          auto ws = co_await ex.acceptWebSocket("", 1 << 20);
          if (!ws) co_return;
          while (auto m = co_await (*ws)->read()) {
            std::lock_guard lock(mu_);
            got_.push_back(m->data);
            changed_.notify_all();
          }
        });
    EXPECT_TRUE(server_->listen("127.0.0.1", 0).has_value());
    server_->start();
  }
  ~Parent() { server_->stop(); }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_->port()) + "/"; }
  // Waits until `enough` holds for the messages received so far.
  std::vector<std::string> waitFor(const std::function<bool(const std::vector<std::string>&)>& enough) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(changed_.wait_for(lock, 20s, [&] { return enough(got_); }));
    return got_;
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  test::IoThread io_;
  std::shared_ptr<transport::HttpServer> server_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> got_;
};

// A parent that takes the WebSocket and then reads nothing.
class StalledParent {
 public:
  StalledParent() : wake_(io_.executor(), net::asio::steady_timer::time_point::max()) {
    server_ = transport::HttpServer::create(
        io_.executor(), [this](transport::ServerExchange& ex) -> net::Task<void> {
          auto ws = co_await ex.acceptWebSocket("", 1 << 20);
          if (!ws) co_return;
          (void)co_await wake_.async_wait(net::kNoThrow);
        });
    EXPECT_TRUE(server_->listen("127.0.0.1", 0).has_value());
    server_->start();
  }
  ~StalledParent() {
    net::asio::post(io_.executor(), [this] { wake_.cancel(); });
    server_->stop();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_->port()) + "/"; }

 private:
  test::IoThread io_;
  net::asio::steady_timer wake_;
  std::shared_ptr<transport::HttpServer> server_;
};

std::size_t countType(const std::vector<std::string>& messages, std::string_view type) {
  std::size_t n = 0;
  for (const auto& m : messages) {
    auto t = rawMember(m, "type");
    if (t && *t && **t == "\"" + std::string(type) + "\"") ++n;
  }
  return n;
}

std::string member(const std::string& event, std::string_view key) {
  return std::string(rawMember(event, key).value_or(std::nullopt).value_or(""));
}

class SessionWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = openAgentEventJournal(tmp_.file("agent.json.outbox"), "https://m.test", "node-1",
                                        files_);
    ASSERT_TRUE(opened.has_value() && !opened->saveError);
    journal_ = opened->journal;
    transport::WebSocketDialOptions options;
    options.dial.proxy = transport::ProxySettings{};
    auto dialed = io_.run(transport::dialWebSocket(Context::background(), parent_.url(), options));
    ASSERT_TRUE(dialed.socket);
    writer_ = SessionWriter::start(std::move(dialed.socket), journal_, saves_);
  }
  void TearDown() override {
    if (writer_) io_.run(writer_->close());
  }

  // A durable event from a command task, on a thread of its own.
  std::future<Result<void>> resultFromThread(const std::string& id) {
    return std::async(std::launch::async, [this, id] {
      return writer_->writeEvent(Context::background(),
                                 protocol::commandResultMessage(id, "succeeded", "ok"));
    });
  }

  test::TempDir tmp_;
  HeldFiles files_;
  Parent parent_;
  test::IoThread io_;
  TaskPool saves_{2};
  std::shared_ptr<AgentEventJournal> journal_;
  std::shared_ptr<SessionWriter> writer_;
};

// While a command's event waits for a slow flush, heartbeats keep their
// schedule and tunnel frames go out; the event follows once it is on disk.
TEST_F(SessionWriterTest, SlowSaveHoldsUpNeitherHeartbeatsNorTunnelTraffic) {
  files_.hold();
  auto result = resultFromThread("slow-1");
  ASSERT_TRUE(files_.waitForHeldFlush());

  TelemetryCollector collector({tmp_.path(), tmp_.path()});
  Config config;
  config.Heartbeat = 50ms;
  const Context session = Context::background().child();
  net::asio::co_spawn(io_.executor(), heartbeatLoop(session, writer_, collector, config),
                      net::logFailure("heartbeat"));
  for (int i = 0; i < 3; ++i) {
    auto frame = protocol::tunnelWebSocketFrameMessage({"t1", protocol::kTextMessage, "aGk="});
    EXPECT_TRUE(io_.run(writer_->writeFromLoop(std::move(frame))).has_value());
  }
  const auto seen = parent_.waitFor([](const auto& got) {
    return countType(got, "heartbeat") >= 3 && countType(got, "tunnel.websocket.frame") == 3;
  });
  EXPECT_EQ(countType(seen, "command.result"), 0u);
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);

  files_.release();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(result.get().has_value());
  const auto after = parent_.waitFor([](const auto& got) { return countType(got, "command.result") == 1; });
  for (const auto& m : after) {
    if (countType({m}, "command.result") == 1) {
      EXPECT_EQ(member(m, "sequence"), "1");
    }
  }
  session.cancel();
}

// Events that gathered during a save go to disk together. When that save
// fails, every one of them fails and none stays in the journal, in memory
// or on disk, nor uses up a sequence number; the event saved before them
// is untouched. Nothing of the failed ones reaches the parent.
TEST_F(SessionWriterTest, FailedGroupSaveFailsAndUndoesEveryEventItCarried) {
  files_.hold();
  auto first = resultFromThread("first");
  ASSERT_TRUE(files_.waitForHeldFlush());
  const int renamesBefore = files_.renames();

  // Queued on the loop while the first save is held, so that they wait
  // together for the next one.
  struct Outcomes {
    std::mutex mu;
    std::condition_variable done;
    std::vector<Result<void>> results;
  };
  auto outcomes = std::make_shared<Outcomes>();
  io_.run([](std::shared_ptr<SessionWriter> writer, std::shared_ptr<Outcomes> out) -> net::Task<void> {
    for (const char* id : {"b", "c", "d"}) {
      writer->submit(protocol::commandResultMessage(id, "succeeded", "ok"), true,
                     [out](Result<void> r) {
                       std::lock_guard lock(out->mu);
                       out->results.push_back(std::move(r));
                       out->done.notify_all();
                     });
    }
    co_return;
  }(writer_, outcomes));
  files_.failRenamesAfter(1);
  files_.release();

  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(first.get().has_value());
  {
    std::unique_lock lock(outcomes->mu);
    ASSERT_TRUE(outcomes->done.wait_for(lock, 20s, [&] { return outcomes->results.size() == 3; }));
    for (const auto& r : outcomes->results) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message().find("injected fault"), std::string::npos) << r.error().message();
    }
  }
  // One save for the first event and one for the three together.
  EXPECT_EQ(files_.renames() - renamesBefore, 2);
  const auto pending = journal_->pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(member(pending[0], "sequence"), "1");
  auto reopened = openAgentEventJournal(tmp_.file("agent.json.outbox"), "https://m.test", "node-1");
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->journal->pending(), pending);
  const auto seen =
      parent_.waitFor([](const auto& got) { return countType(got, "command.result") >= 1; });
  EXPECT_EQ(countType(seen, "command.result"), 1u);
  EXPECT_EQ(seen.back(), pending[0]);
  // No sequence number was used up by the events that failed.
  files_.heal();
  EXPECT_EQ(member(*journal_->enqueue(protocol::commandResultMessage("e", "failed", "x")), "sequence"),
            "2");
}

// Acknowledgements that arrive during a save are removed with one save
// after it; one that cannot be saved removes nothing and is reported with
// its event ID, which ends the session.
TEST_F(SessionWriterTest, AcknowledgementsThatWaitTogetherShareOneSave) {
  for (const char* id : {"a1", "a2", "a3"}) ASSERT_TRUE(resultFromThread(id).get().has_value());
  auto stored = journal_->pending();
  ASSERT_EQ(stored.size(), 3u);
  files_.hold();
  auto held = resultFromThread("held");
  ASSERT_TRUE(files_.waitForHeldFlush());
  const int renamesBefore = files_.renames();
  io_.run([](std::shared_ptr<SessionWriter> writer, std::vector<std::string> events) -> net::Task<void> {
    for (const auto& e : events) writer->acknowledge(parseJson(member(e, "event_id"))->as_string().c_str());
    co_return;
  }(writer_, stored));
  files_.release();
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(held.get().has_value());
  for (int i = 0; i < 2000 && journal_->pending().size() != 1; ++i) std::this_thread::sleep_for(10ms);
  const auto left = journal_->pending();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(member(left[0], "command_id"), "\"held\"");
  EXPECT_EQ(files_.renames() - renamesBefore, 2);

  std::promise<Error> failed;
  writer_->onAcknowledgeFailed([&failed](Error err) { failed.set_value(std::move(err)); });
  files_.failRenamesAfter(0);
  const std::string id(parseJson(member(left[0], "event_id"))->as_string());
  io_.run([](std::shared_ptr<SessionWriter> writer, std::string eventID) -> net::Task<void> {
    writer->acknowledge(std::move(eventID));
    co_return;
  }(writer_, id));
  auto reported = failed.get_future();
  ASSERT_EQ(reported.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(reported.get().message().starts_with("acknowledge Agent event " + id + ": "));
  EXPECT_EQ(journal_->pending(), left);
  files_.heal();
}

// A parent that stops reading: once the kernel holds no more, the write in
// progress is given up after the write limit and the connection aborted,
// and the writes after it fail instead of waiting.
TEST(SessionWriterLimitTest, WriteToAParentThatStopsReadingEndsAfterTheLimit) {
  StalledParent parent;
  test::IoThread io;
  TaskPool saves{1};
  transport::WebSocketDialOptions options;
  options.dial.proxy = transport::ProxySettings{};
  auto dialed = io.run(transport::dialWebSocket(Context::background(), parent.url(), options));
  ASSERT_TRUE(dialed.socket);
  auto writer = SessionWriter::start(std::move(dialed.socket), nullptr, saves);
  const std::string big(512 * 1024, 'A');  // well-formed base64 as it stands
  Result<void> written;
  int sent = 0;
  for (; sent < 1000; ++sent) {
    auto frame = protocol::tunnelWebSocketFrameMessage({"t1", protocol::kTextMessage, big});
    written = io.run(writer->writeFromLoop(std::move(frame)));
    if (!written) break;
  }
  ASSERT_FALSE(written.has_value()) << sent << " messages written to a parent that reads nothing";
  EXPECT_EQ(written.error().message(), "websocket write: i/o timeout");
  auto frame = protocol::tunnelWebSocketFrameMessage({"t1", protocol::kTextMessage, "aGk="});
  EXPECT_FALSE(io.run(writer->writeFromLoop(std::move(frame))).has_value());
  io.run(writer->close());
}

}  // namespace
}  // namespace korvo::agent
