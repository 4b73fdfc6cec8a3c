#include "agent/tunnels/websocket_tunnels.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <future>

#include "base/encoding.h"
#include "fake-korvo/panel.h"
#include "support/canned_http.h"
#include "support/io_thread.h"

namespace korvo::agent {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Keeps what the tunnels send to the Manager.
class TunnelWriter : public ControlWriter {
 public:
  Result<void> write(const Context&, const JsonFields& message) override {
    keep(message);
    return {};
  }
  Result<void> writeEvent(const Context&, const JsonFields&) override {
    return fail("event from a tunnel");
  }
  net::Task<Result<void>> writeFromLoop(JsonFields message) override {
    keep(message);
    co_return Result<void>{};
  }
  // The body of the first message of `type` after `*from`, waiting for it.
  std::optional<json::object> next(const std::string& type, std::size_t* from,
                                   std::chrono::seconds limit = 15s) {
    const std::string key = type == "tunnel.websocket.opened"  ? "opened"
                            : type == "tunnel.websocket.frame" ? "frame"
                                                               : "close";
    std::unique_lock lock(mu_);
    std::optional<json::object> found;
    changed_.wait_for(lock, limit, [&] {
      for (; *from < sent_.size(); ++*from) {
        if (sent_[*from].at("type") != type.c_str()) continue;
        found = sent_[*from].at(key).as_object();
        ++*from;
        return true;
      }
      return false;
    });
    return found;
  }

 private:
  void keep(const JsonFields& message) {
    std::lock_guard lock(mu_);
    sent_.push_back(json::parse(encodeFields(message)).as_object());
    changed_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<json::object> sent_;
};

// Tunnels to the panel simulator. The Manager's frames are queued on the
// event loop, as the control session's reader does.
class WebSocketTunnelsTest : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override { tunnels_->closeAll(); }

  void open(const std::string& id, const std::string& path,
            std::vector<std::string> subprotocols = {}, const std::string& target = "",
            protocol::HeaderSet headers = {}) {
    protocol::TunnelRequest r;
    r.ID = id;
    r.Target = target.empty() ? "http://127.0.0.1:" + std::to_string(panel_.port()) : target;
    r.Path = path;
    r.Subprotocols = std::move(subprotocols);
    r.Headers = std::move(headers);
    tunnels_->open(ctx_, writer_, 120s, r);
  }
  void frame(const std::string& id, std::int64_t type, const std::string& data) {
    enqueue(protocol::TunnelWebSocketFrame{id, type, base64Encode(data)});
  }
  // On the loop, waiting for room as the session's reader does.
  void enqueue(protocol::TunnelWebSocketFrame frame) {
    io_.run([](std::shared_ptr<AgentWebSocketTunnels> tunnels,
               protocol::TunnelWebSocketFrame f) -> net::Task<void> {
      if (auto waitForRoom = tunnels->enqueue(std::move(f))) co_await std::move(*waitForRoom);
    }(tunnels_, std::move(frame)));
  }
  std::string panelEnd() { return panel_.nextEnd(); }

  test::IoThread io_;
  sim::FakeKorvoPanel panel_;
  Context ctx_ = Context::background().child();
  std::shared_ptr<TunnelWriter> writer_ = std::make_shared<TunnelWriter>();
  std::shared_ptr<AgentWebSocketTunnels> tunnels_ = AgentWebSocketTunnels::create(io_.executor());
  std::size_t at_ = 0;
};

// Text and binary both ways, the panel's subprotocol reported, and the
// Manager's close applied with its code and a reason cut to 120 bytes.
TEST_P(WebSocketTunnelsTest, EchoAndTheManagersClose) {
  open("t1", "/echo", {"other", "korvo.v1"});
  auto opened = writer_->next("tunnel.websocket.opened", &at_);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->at("subprotocol"), "korvo.v1");
  EXPECT_FALSE(opened->contains("error"));
  frame("t1", 1, "hello");
  frame("t1", 2, std::string("\x00\xff", 2));
  frame("never-opened", 1, "ignored");
  auto text = writer_->next("tunnel.websocket.frame", &at_);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->at("message_type"), 1);
  EXPECT_EQ(text->at("data_base64").as_string(), base64Encode("hello"));
  auto binary = writer_->next("tunnel.websocket.frame", &at_);
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->at("message_type"), 2);
  EXPECT_EQ(binary->at("data_base64").as_string(), base64Encode(std::string("\x00\xff", 2)));

  tunnels_->close(protocol::TunnelWebSocketClose{"t1", 4001, std::string(200, 'r')});
  EXPECT_EQ(panelEnd(), "4001 " + std::string(120, 'r'));
  auto closed = writer_->next("tunnel.websocket.close", &at_);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("reason"), "local Korvo WebSocket closed");
  EXPECT_EQ(tunnels_->size(), 0u);
}

// The Manager's headers reach the panel with every value, but for the
// handshake's own; a value that would break a header line opens nothing.
TEST_P(WebSocketTunnelsTest, HeadersOfTheManager) {
  open("t1", "/echo", {}, "",
       {{"Cookie", {"a=1", "b=2"}}, {"X-Panel", {"on"}}, {"sec-websocket-key", {"mine"}}});
  auto opened = writer_->next("tunnel.websocket.opened", &at_);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->contains("error"));
  const auto seen = panel_.lastRequest();
  std::vector<std::string> cookies;
  for (const auto& [name, value] : seen.headers) {
    if (name == "Cookie") cookies.push_back(value);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(seen.header("X-Panel"), "on");
  EXPECT_NE(seen.header("Sec-WebSocket-Key"), "mine");

  open("t2", "/echo", {}, "", {{"X-Panel", {"a\r\nX-Injected: 1"}}});
  auto refused = writer_->next("tunnel.websocket.opened", &at_);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("error"), R"(invalid header field value for "X-Panel")");
}

// A panel whose 101 answer completes no handshake failed with an answer:
// the error names its status.
TEST_P(WebSocketTunnelsTest, SwitchingAnswerWithoutHandshake) {
  test::CannedHttpServer panel(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: not-the-key\r\n\r\n");
  open("t1", "/echo", {}, panel.url());
  auto refused = writer_->next("tunnel.websocket.opened", &at_);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->at("error").as_string().starts_with("Korvo panel WebSocket status 101: "))
      << refused->at("error");
  EXPECT_EQ(tunnels_->size(), 0u);
}

// How tunnels end: the panel's own close code reported; frames that are
// not Base64 or of another type close with 1007 and 1003; a second open
// with the same ID takes over; a refused target never dials; the end of
// the session closes with 1001.
TEST_P(WebSocketTunnelsTest, EndsAndRefusals) {
  open("t1", "/close/4000");
  ASSERT_TRUE(writer_->next("tunnel.websocket.opened", &at_));
  auto byPanel = writer_->next("tunnel.websocket.close", &at_);
  ASSERT_TRUE(byPanel);
  EXPECT_EQ(byPanel->at("status_code"), 4000);
  EXPECT_EQ(byPanel->at("reason"), "local Korvo WebSocket closed");

  struct Case {
    std::int64_t type;
    std::string data;
    std::int64_t code;
    std::string reason;
  };
  for (const Case& c : {Case{9, base64Encode("x"), 1003, "unsupported tunneled frame type"},
                        Case{1, "not base64!", 1007, "invalid tunneled frame"}}) {
    open("t2", "/echo");
    ASSERT_TRUE(writer_->next("tunnel.websocket.opened", &at_));
    enqueue(protocol::TunnelWebSocketFrame{"t2", c.type, c.data});
    auto closed = writer_->next("tunnel.websocket.close", &at_);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->at("status_code"), c.code);
    EXPECT_EQ(closed->at("reason"), c.reason.c_str());
    EXPECT_EQ(panelEnd(), std::to_string(c.code) + " " + c.reason);
  }

  open("t3", "/echo");
  ASSERT_TRUE(writer_->next("tunnel.websocket.opened", &at_));
  open("t3", "/echo");
  EXPECT_EQ(panelEnd(), "1008 duplicate tunnel ID");
  std::size_t later = at_;
  ASSERT_TRUE(writer_->next("tunnel.websocket.opened", &later));
  frame("t3", 1, "to the second");
  auto echoed = writer_->next("tunnel.websocket.frame", &later);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->at("data_base64").as_string(), base64Encode("to the second"));

  open("t4", "/echo", {}, "http://10.0.0.5:8080");
  std::size_t refusal = later;
  auto refused = writer_->next("tunnel.websocket.opened", &refusal);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("id"), "t4");
  EXPECT_EQ(refused->at("error"), "Korvo panel target must be a loopback HTTP address");

  tunnels_->closeAll();
  EXPECT_EQ(panelEnd(), "1001 Agent control connection closed");
  EXPECT_EQ(tunnels_->size(), 0u);
}

// A panel message over 16 MiB ends the tunnel: the panel is told the
// message was too big, the Manager that the panel side closed.
TEST_P(WebSocketTunnelsTest, PanelMessageOverTheLimitEndsTheTunnel) {
  open("t1", "/big/" + std::to_string(kMaxTunnelMessage + 1));
  ASSERT_TRUE(writer_->next("tunnel.websocket.opened", &at_));
  auto closed = writer_->next("tunnel.websocket.close", &at_);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("status_code"), 1000);
  EXPECT_EQ(closed->at("reason"), "local Korvo WebSocket closed");
  EXPECT_EQ(panelEnd().substr(0, 4), "1009");
  std::size_t frames = 0;
  EXPECT_FALSE(writer_->next("tunnel.websocket.frame", &frames, 0s));
}

// A panel that stops reading: once the queue is full, a frame waits 5 s
// and then the tunnel closes for backpressure on both sides.
TEST_P(WebSocketTunnelsTest, PanelThatStopsReadingIsClosedForBackpressure) {
  open("t1", "/silent");
  ASSERT_TRUE(writer_->next("tunnel.websocket.opened", &at_));
  const std::string big(64u << 10, 'b');
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000 && tunnels_->size() == 1; ++i) frame("t1", 2, big);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  auto closed = writer_->next("tunnel.websocket.close", &at_);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("status_code"), 1008);
  EXPECT_EQ(closed->at("reason"), "tunnel backpressure limit exceeded");
  EXPECT_EQ(tunnels_->size(), 0u);
}

// A panel that takes no more of a message within the write limit (made
// short here) loses its connection, and the Manager hears that the panel
// side closed, long before the queue would fill and wait for room.
TEST_P(WebSocketTunnelsTest, PanelThatTakesNoMoreWithinTheWriteLimitLosesItsConnection) {
  tunnels_ = AgentWebSocketTunnels::create(io_.executor(), 100ms);
  open("t1", "/silent");
  ASSERT_TRUE(writer_->next("tunnel.websocket.opened", &at_));
  const std::string big(64u << 10, 'b');
  for (int i = 0; i < 2000 && tunnels_->size() == 1; ++i) frame("t1", 2, big);
  auto closed = writer_->next("tunnel.websocket.close", &at_);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("reason"), "local Korvo WebSocket closed");
  EXPECT_EQ(tunnels_->size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(QueuedFrom, WebSocketTunnelsTest, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Loop" : "Thread";
                         });

}  // namespace
}  // namespace korvo::agent
