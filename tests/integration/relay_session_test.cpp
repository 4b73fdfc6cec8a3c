// Control sessions through korvo-cluster-host: korvo-dev-manager as the
// parent, and downstream either a real korvo-agent or a node played by the
// test over its own WebSocket (with the credential an agent enrolled).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>

#include "base/files.h"
#include "base/json_reader.h"
#include "protocol/agent_state.h"
#include "relay/relay_events.h"
#include "support/agent_process.h"
#include "support/dev_manager.h"
#include "support/freezing_proxy.h"
#include "support/io_thread.h"
#include "support/relay_host.h"
#include "transport/websocket.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::AgentOptions;
using test::AgentProcess;
using test::DevManager;
using test::DevMessage;
using test::RelayHost;

std::string relayAckID(const std::string& raw) { return relay::relayAcknowledgementID(raw); }

std::string typeOf(const std::string& raw) {
  auto v = parseJson(raw);
  if (!v || !v->is_object()) return "";
  auto* t = v->as_object().if_contains("type");
  return t && t->is_string() ? std::string(t->as_string()) : "";
}

// A node played by the test.
class RawNode {
 public:
  RawNode(test::IoThread& io, protocol::AgentState state) : io_(io), state_(std::move(state)) {}

  transport::WebSocketDialResult dial(const std::string& relayURL, const std::string& token,
                                      const std::string& epoch) {
    transport::WebSocketDialOptions options;
    options.dial.proxy = transport::ProxySettings{};
    options.headers = {{"Authorization", "Bearer " + token}};
    options.readLimit = 32u << 20;
    std::string url = relayURL + "/api/v1/agent/connect?node_id=" + state_.NodeID;
    if (!epoch.empty()) url += "&assignment_epoch=" + epoch;
    return io_.run(transport::dialWebSocket(Context::background(), url, options));
  }
  bool connect(const std::string& relayURL) {
    auto d = dial(relayURL, state_.ConnectionToken, std::to_string(state_.AssignmentEpoch));
    ws_ = std::move(d.socket);
    return ws_ != nullptr;
  }
  bool send(const std::string& json) { return ws_ && io_.run(ws_->write(json, false)).has_value(); }
  // The next message, or nothing when the connection ends or 10 s pass.
  std::optional<std::string> read() {
    auto got = io_.run(readWithin(ws_.get(), 10s));
    if (!got) return std::nullopt;
    return std::move(got->data);
  }
  void close() {
    // Tests close a node the relay may have disconnected already.
    if (ws_) (void)io_.run(ws_->close(1000, ""));
    ws_.reset();
  }
  const protocol::AgentState& state() const { return state_; }

 private:
  static net::Task<Result<transport::WsMessage>> readWithin(transport::WebSocket* ws,
                                                            Duration limit) {
    net::asio::steady_timer timer(ws->executor(), limit);
    timer.async_wait([ws](boost::system::error_code ec) {
      if (!ec) ws->abort();
    });
    auto got = co_await ws->read();
    timer.cancel();
    co_return got;
  }

  test::IoThread& io_;
  protocol::AgentState state_;
  std::unique_ptr<transport::WebSocket> ws_;
};

// A manager, a relay in front of it, and a node enrolled through the relay
// by a real agent that then stops, leaving its credential to the test.
class RelaySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(manager_.started());
    startRelay();
    ASSERT_TRUE(relay_->started());
    AgentProcess agent(AgentOptions{relay_->url()});
    ASSERT_TRUE(agent.waitForLog("msg=\"agent connected\"")) << agent.log() << relay_->log();
    agent.stop();
    node_ = std::make_unique<RawNode>(io_, agent.state());
    ASSERT_FALSE(node_->state().NodeID.empty());
  }

  // The relay's parent and the flags it starts with besides.
  virtual std::string parentURL() { return manager_.url(); }
  virtual std::vector<std::string> relayFlags() { return {}; }

  // Starts the relay, on the port it had before when it ran already.
  void startRelay() {
    std::vector<std::string> args{"--upstream", parentURL(), "--scope-cluster", "shanghai-lab"};
    for (std::string& flag : relayFlags()) args.push_back(std::move(flag));
    if (relay_) {
      const std::string url = relay_->url();
      args.insert(args.end(), {"--listen", url.substr(url.find("://") + 3)});
      relay_.reset();
    }
    relay_ = std::make_unique<RelayHost>(args, relayDir_.path());
  }

  std::string nodeFile() const {
    return relayDir_.file("host-relay.json.d/" + node_->state().NodeID + ".json");
  }
  std::string nodeFileText() const { return readFile(nodeFile()).value_or(""); }

  std::vector<DevMessage> messagesOfType(const std::string& type) {
    std::vector<DevMessage> out;
    for (auto& m : manager_.messages(node_->state().NodeID).value_or(std::vector<DevMessage>{})) {
      if (m.type == type) out.push_back(std::move(m));
    }
    return out;
  }
  bool connectedAtManager(bool want) {
    return manager_.waitForNode(node_->state().NodeID,
                                [&](const test::DevNode& n) { return n.connected == want; }, 15s)
        .has_value();
  }

  DevManager manager_;
  test::TempDir relayDir_;
  std::unique_ptr<RelayHost> relay_;
  test::IoThread io_;
  std::unique_ptr<RawNode> node_;
};

const std::string kSnapshot = R"({"type":"desired.snapshot","instances":[]})";
const std::string kConfig =
    R"({"type":"desired.config","config":{"instance_id":"i1","generation":1}})";
const std::string kInstance = R"({"type":"desired.instance","instance":{"id":"i1"}})";
// The cache looks only at the members that make its key: an event ID of
// another kind does not keep a message out.
const std::string kExtensions =
    R"({"type":"desired.extensions","event_id":7,"extensions":{"instance_id":"i1"}})";

// The parent goes away: the node still gets its cached desired state on a
// new session, its durable events wait in the outbox (also through a
// restart of the relay) and reach the parent once, in order, before
// anything the node sends later; what is not durable is dropped meanwhile.
TEST_F(RelaySessionTest, OutageKeepsDesiredStateAndDurableEvents) {
  ASSERT_TRUE(node_->connect(relay_->url()));
  ASSERT_TRUE(connectedAtManager(true));
  const std::string& id = node_->state().NodeID;
  for (const std::string& m :
       {kInstance, kSnapshot, kConfig, kExtensions, std::string(R"({"type":"ping"})")}) {
    ASSERT_TRUE(manager_.send(id, m).has_value());
    EXPECT_EQ(node_->read(), m);
  }
  // Every parent message reaches the node, acknowledgements included.
  const std::string accepted = R"({"type":"command.accepted","command_id":"c1","event_id":"evt-accepted-1"})";
  ASSERT_TRUE(node_->send(accepted));
  EXPECT_EQ(typeOf(node_->read().value_or("")), "event.ack");
  EXPECT_TRUE(DevManager::waitFor(
      [&] { return nodeFileText().find("evt-accepted-1") == std::string::npos; }, 10s));

  ASSERT_EQ(manager_.stop().exitCode, 0);
  node_->close();
  ASSERT_TRUE(node_->connect(relay_->url()));
  EXPECT_EQ(node_->read(), kSnapshot);
  EXPECT_EQ(node_->read(), kConfig);
  EXPECT_EQ(node_->read(), kExtensions);
  ASSERT_TRUE(node_->send(R"({"type":"heartbeat","node_id":")" + id + R"("})"));
  ASSERT_TRUE(node_->send(R"({"type":"tunnel.response","request_id":"r1"})"));
  ASSERT_TRUE(node_->send(R"({"type":"command.result","command_id":"c1","status":"succeeded"})"));
  ASSERT_TRUE(node_->send(accepted));
  // Both durable events are on disk before the relay goes down.
  ASSERT_TRUE(DevManager::waitFor(
      [&] {
        const std::string text = nodeFileText();
        return text.find("command.result") != std::string::npos &&
               text.find("evt-accepted-1") != std::string::npos;
      },
      10s));

  // The relay restarts with the outbox and the cache on disk.
  node_->close();
  startRelay();
  ASSERT_TRUE(relay_->started());
  ASSERT_TRUE(node_->connect(relay_->url()));
  EXPECT_EQ(node_->read(), kSnapshot);
  EXPECT_EQ(node_->read(), kConfig);
  EXPECT_EQ(node_->read(), kExtensions);

  ASSERT_TRUE(manager_.restart());
  ASSERT_TRUE(connectedAtManager(true));
  ASSERT_TRUE(node_->send(R"({"type":"command.result","command_id":"c2","event_id":"evt-result-2"})"));
  std::vector<std::string> acks;
  for (int i = 0; i < 3; ++i) acks.push_back(relayAckID(node_->read().value_or("")));
  ASSERT_TRUE(DevManager::waitFor([&] { return messagesOfType("command.result").size() >= 2; }, 10s));
  const auto all = manager_.messages(id).value_or(std::vector<DevMessage>{});
  std::vector<std::string> order;
  for (const auto& m : all) order.push_back(m.type + (m.duplicate ? "(again)" : ""));
  // What the manager kept from before its restart comes first, then the
  // outbox as stored, then the new event; nothing else was sent upward.
  EXPECT_EQ(order, (std::vector<std::string>{"command.accepted", "command.result",
                                             "command.accepted(again)", "command.result"}));
  const auto results = messagesOfType("command.result");
  EXPECT_TRUE(results[0].eventID.starts_with("evt_")) << results[0].raw;
  EXPECT_EQ(results[1].eventID, "evt-result-2");
  EXPECT_EQ(acks, (std::vector<std::string>{results[0].eventID, "evt-accepted-1", "evt-result-2"}));
  ASSERT_TRUE(DevManager::waitFor(
      [&] { return nodeFileText().find("\"outbox\"") == std::string::npos; }, 10s))
      << nodeFileText();
}

// A burst of the node's messages reaches the parent in the order sent:
// plain ones never overtake the durable events before them, which wait
// for the disk.
TEST_F(RelaySessionTest, BurstOfPlainAndDurableMessagesKeepsItsOrder) {
  ASSERT_TRUE(node_->connect(relay_->url()));
  ASSERT_TRUE(connectedAtManager(true));
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    if (i % 3 == 0) {
      ASSERT_TRUE(node_->send(R"({"type":"command.result","command_id":"c)" + n +
                              R"(","event_id":"evt-burst-)" + n + R"("})"));
      sent.push_back("command.result");
    } else {
      ASSERT_TRUE(node_->send(R"({"type":"tunnel.response","request_id":"r)" + n + R"("})"));
      sent.push_back("tunnel.response");
    }
  }
  std::vector<std::string> order;
  ASSERT_TRUE(DevManager::waitFor(
      [&] {
        order.clear();
        for (const auto& m : manager_.messages(node_->state().NodeID).value_or(
                 std::vector<DevMessage>{})) {
          if (m.type == "command.result" || m.type == "tunnel.response") order.push_back(m.type);
        }
        return order.size() >= sent.size();
      },
      10s));
  EXPECT_EQ(order, sent);
}

// Answers before the upgrade, and message sizes.
TEST_F(RelaySessionTest, ConnectAnswersAndMessageLimits) {
  const std::string epoch = std::to_string(node_->state().AssignmentEpoch);
  const std::string token = node_->state().ConnectionToken;
  struct Case {
    std::string token, epoch;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {token + "x", epoch, 401, "{\"error\":\"valid node credential is required\"}\n"},
      {"", epoch, 401, "{\"error\":\"valid node credential is required\"}\n"},
      {token, std::to_string(node_->state().AssignmentEpoch - 1), 409,
       "{\"error\":\"controller assignment epoch is stale\"}\n"},
      {token, "seven", 409, "{\"error\":\"controller assignment epoch is stale\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.epoch);
    auto d = node_->dial(relay_->url(), c.token, c.epoch);
    ASSERT_TRUE(d.refused);
    EXPECT_EQ(d.refused->status, c.status);
    EXPECT_EQ(d.refused->body, c.body);
  }
  // Without an epoch: accepted, as the node has no controller.
  ASSERT_TRUE(node_->dial(relay_->url(), token, "").socket);

  ASSERT_TRUE(node_->connect(relay_->url()));
  ASSERT_TRUE(connectedAtManager(true));
  const std::string prefix = R"({"type":"tunnel.response","body":")";
  std::string largest = prefix + std::string((24u << 20) - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(largest.size(), 24u << 20);
  ASSERT_TRUE(node_->send(largest));
  ASSERT_TRUE(DevManager::waitFor([&] { return messagesOfType("tunnel.response").size() == 1; }, 20s));
  largest.insert(prefix.size(), "x");
  (void)node_->send(largest);
  EXPECT_FALSE(node_->read().has_value());
  EXPECT_TRUE(relay_->process().waitForOutput("msg=\"downstream relay ended\""));
  EXPECT_EQ(messagesOfType("tunnel.response").size(), 1u);
}

// The node's file cannot be written: the failure is logged, the event still
// goes to the parent and the session goes on; the next save once the disk
// takes writes again brings the file up to date.
TEST_F(RelaySessionTest, UnwritableStoreKeepsTheSession) {
  ASSERT_TRUE(node_->connect(relay_->url()));
  ASSERT_TRUE(connectedAtManager(true));
  const auto sessionsEnded = [&] {
    const std::string log = relay_->log();
    std::size_t n = 0;
    for (auto at = log.find("downstream relay ended"); at != std::string::npos;
         at = log.find("downstream relay ended", at + 1)) {
      ++n;
    }
    return n;
  };
  const std::size_t endedBefore = sessionsEnded();
  // A directory where the node's file belongs makes every write fail.
  std::filesystem::remove(nodeFile());
  std::filesystem::create_directories(nodeFile() + "/blocked");
  const std::string result = R"({"type":"command.result","command_id":"c9","event_id":"evt-result-9"})";
  ASSERT_TRUE(node_->send(result));
  EXPECT_EQ(relayAckID(node_->read().value_or("")), "evt-result-9");
  EXPECT_TRUE(relay_->process().waitForOutput("msg=\"persist relay node state\""));
  EXPECT_EQ(messagesOfType("command.result").size(), 1u);

  std::filesystem::remove_all(nodeFile());
  const std::string next = R"({"type":"command.result","command_id":"c10","event_id":"evt-result-10"})";
  ASSERT_TRUE(node_->send(next));
  EXPECT_EQ(relayAckID(node_->read().value_or("")), "evt-result-10");
  EXPECT_TRUE(DevManager::waitFor(
      [&] {
        const std::string text = nodeFileText();
        return !text.empty() && text.find("\"outbox\"") == std::string::npos;
      },
      10s))
      << nodeFileText();
  EXPECT_EQ(sessionsEnded(), endedBefore) << relay_->log();
}

// A relay whose byte budgets are small enough to reach in a test.
class RelayBudgetTest : public RelaySessionTest {
 protected:
  std::vector<std::string> relayFlags() override {
    return {"--outbox-bytes", "4096", "--desired-cache-bytes", "2500"};
  }
};

std::string padded(const std::string& head, std::size_t pad) {
  return head + R"(,"pad":")" + std::string(pad, 'p') + "\"}";
}

// Over its budget the outbox refuses a durable event as a full one does:
// the session ends, the node keeps the event and sends it again later.
// The desired cache lets its oldest messages go.
TEST_F(RelayBudgetTest, OutboxAndDesiredCacheKeepToTheirBytes) {
  ASSERT_TRUE(node_->connect(relay_->url()));
  ASSERT_TRUE(connectedAtManager(true));
  const std::string& id = node_->state().NodeID;
  std::vector<std::string> configs;
  for (int g = 1; g <= 3; ++g) {
    configs.push_back(padded(R"({"type":"desired.config","config":{"instance_id":"i1","generation":)" +
                                 std::to_string(g) + "}",
                             1000));
    ASSERT_TRUE(manager_.send(id, configs.back()).has_value());
    EXPECT_EQ(node_->read(), configs.back());
  }

  ASSERT_EQ(manager_.stop().exitCode, 0);
  node_->close();
  ASSERT_TRUE(node_->connect(relay_->url()));
  EXPECT_EQ(node_->read(), configs[1]);
  EXPECT_EQ(node_->read(), configs[2]);
  const std::string first = padded(R"({"type":"command.result","event_id":"evt-budget-1")", 3000);
  const std::string second = padded(R"({"type":"command.result","event_id":"evt-budget-2")", 3000);
  ASSERT_TRUE(node_->send(first));
  ASSERT_TRUE(node_->send(second));
  EXPECT_FALSE(node_->read().has_value());
  EXPECT_TRUE(relay_->process().waitForOutput("Relay Outbox is full (1 events)")) << relay_->log();
  EXPECT_TRUE(relay_->process().waitForOutput("msg=\"relay outbox full\"")) << relay_->log();
  EXPECT_NE(nodeFileText().find("evt-budget-1"), std::string::npos);
  EXPECT_EQ(nodeFileText().find("evt-budget-2"), std::string::npos);

  // Once the parent has the first, the second fits.
  ASSERT_TRUE(manager_.restart());
  ASSERT_TRUE(node_->connect(relay_->url()));
  EXPECT_EQ(node_->read(), configs[1]);
  EXPECT_EQ(node_->read(), configs[2]);
  EXPECT_EQ(relayAckID(node_->read().value_or("")), "evt-budget-1");
  ASSERT_TRUE(node_->send(second));
  EXPECT_EQ(relayAckID(node_->read().value_or("")), "evt-budget-2");
}

// A node enrolls again while a session of its old credential still waits
// for the parent: the parent's refusal of the old credential ends that
// session and leaves the new record alone.
TEST_F(RelaySessionTest, StaleSessionsRefusalKeepsTheNewRecord) {
  test::TempDir agentDir;
  std::string stateText;
  protocol::AgentState old;
  {
    AgentProcess agent(AgentOptions{relay_->url(), agentDir.path()});
    ASSERT_TRUE(agent.waitForLog("msg=\"agent connected\"")) << agent.log();
    agent.stop();
    old = agent.state();
    stateText = readFile(agent.statePath()).value_or("");
  }
  // Every dial of the parent fails for now, without a word on credentials.
  ASSERT_TRUE(manager_.setFaults(R"({"connect_status":503,"drop_connections":true})").has_value());
  RawNode stale(io_, old);
  ASSERT_TRUE(stale.connect(relay_->url()));

  // The agent's credential no longer works at the relay: it enrolls again
  // (same node, new credential) and connects with the new one.
  const auto at = stateText.find(old.ConnectionToken);
  ASSERT_NE(at, std::string::npos);
  stateText.replace(at, old.ConnectionToken.size(), std::string(old.ConnectionToken.size(), 'Z'));
  test::writeTextFile(agentDir.file("agent.json"), stateText);
  AgentProcess agent(AgentOptions{relay_->url(), agentDir.path()});
  ASSERT_TRUE(agent.waitForLog("msg=\"agent re-enrolled\"")) << agent.log();
  ASSERT_TRUE(agent.waitForLog("msg=\"agent connected\"")) << agent.log();
  ASSERT_EQ(agent.state().NodeID, old.NodeID);
  ASSERT_NE(agent.state().ConnectionToken, old.ConnectionToken);

  // The parent is back: the stale session's dial is refused.
  ASSERT_TRUE(manager_.setFaults(R"({"connect_status":0})").has_value());
  EXPECT_TRUE(relay_->process().waitForOutput("upstream rejected node credential: status 401"))
      << relay_->log();
  EXPECT_FALSE(stale.read().has_value());
  ASSERT_TRUE(manager_.waitForNode(old.NodeID, [](const test::DevNode& n) { return n.connected; },
                                   15s));
  const std::string file = relayDir_.file("host-relay.json.d/" + old.NodeID + ".json");
  EXPECT_NE(readFile(file).value_or("").find(agent.state().ConnectionToken), std::string::npos);
}

// The relay's resident memory, in bytes.
std::size_t residentBytes(int pid) {
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  const auto at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::stoul(status.substr(at + 6)) * 1024;
}

// A parent that stops reading: what the session holds for it stays at its
// budget, however much the node sends.
class StalledParentTest : public RelaySessionTest {
 protected:
  std::string parentURL() override { return "http://127.0.0.1:" + std::to_string(proxy_.port()); }
  std::vector<std::string> relayFlags() override {
    return {"--session-queue-bytes", std::to_string(2u << 20)};
  }
  test::FreezingProxy proxy_{static_cast<std::uint16_t>(
      std::stoi(manager_.url().substr(manager_.url().rfind(':') + 1)))};
};

TEST_F(StalledParentTest, SessionHoldsItsBudgetAndNoMore) {
  auto dialed = node_->dial(relay_->url(), node_->state().ConnectionToken,
                            std::to_string(node_->state().AssignmentEpoch));
  ASSERT_TRUE(dialed.socket);
  std::shared_ptr<transport::WebSocket> flood = std::move(dialed.socket);
  ASSERT_TRUE(connectedAtManager(true));
  proxy_.freeze();
  const std::size_t before = residentBytes(relay_->process().pid());
  // 96 MiB from the node, 1 MiB a message, written as fast as the relay
  // takes them.
  std::atomic<int> written = 0;
  std::atomic<bool> done = false;
  net::asio::co_spawn(
      io_.executor(),
      [flood, &written, &done]() -> net::Task<void> {
        const std::string message = padded(R"({"type":"tunnel.response")", 1u << 20);
        for (int i = 0; i < 96; ++i) {
          if (!co_await flood->write(message, false)) break;
          ++written;
        }
        done = true;
      },
      net::asio::detached);
  EXPECT_TRUE(relay_->process().waitForOutput("msg=\"relay session queue full\"")) << relay_->log();
  std::this_thread::sleep_for(2s);
  const std::size_t grown = residentBytes(relay_->process().pid()) - before;
  EXPECT_LT(grown, 32u << 20) << grown;
  EXPECT_LT(written.load(), 96);
  net::asio::post(io_.executor(), [flood] { flood->abort(); });
  EXPECT_TRUE(DevManager::waitFor([&] { return done.load(); }, 10s));
}

// The simulator, a relay in front of it, and a real agent enrolled and
// connected through the relay.
class RelayedAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(manager_.started());
    relay_ = std::make_unique<RelayHost>(
        std::vector<std::string>{"--upstream", manager_.url(), "--scope-cluster", "shanghai-lab"});
    ASSERT_TRUE(relay_->started());
    agent_ = std::make_unique<AgentProcess>(AgentOptions{relay_->url(), "", {"--heartbeat", "1s"}});
    ASSERT_TRUE(agent_->waitForLog("msg=\"agent connected\"")) << agent_->log() << relay_->log();
    // The agent is connected once the relay took it; the relay dials the
    // parent right after.
    ASSERT_TRUE(manager_.waitForNode(agent_->state().NodeID,
                                     [](const test::DevNode& n) { return n.connected; }));
  }

  DevManager manager_;
  std::unique_ptr<RelayHost> relay_;
  std::unique_ptr<AgentProcess> agent_;
};

// A real agent through a parent outage: the result of a command sent
// before it arrives while the parent is away and reaches it once after.
TEST_F(RelayedAgentTest, CommandResultWaitsInTheOutbox) {
  const std::string id = agent_->state().NodeID;
  const std::string file = relay_->stateDir() + "/host-relay.json.d/" + id + ".json";
  const auto count = [&](const std::string& type, bool duplicates) {
    std::size_t n = 0;
    for (const auto& m : manager_.messages(id).value_or(std::vector<DevMessage>{})) {
      if (m.type == type && (duplicates || !m.duplicate)) ++n;
    }
    return n;
  };
  // The command finishes when the test lets it, once the parent is gone.
  const std::string gate = relay_->stateDir() + "/gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  ASSERT_TRUE(manager_
                  .send(id, R"({"type":"command","command":{"id":"slow-1","node_id":")" + id +
                                R"(","action":"terminal.run","payload":{"command":"read x < )" +
                                gate + R"(; echo done"}}})")
                  .has_value());
  ASSERT_TRUE(DevManager::waitFor([&] { return count("command.accepted", true) == 1; }, 10s));
  ASSERT_EQ(manager_.stop().exitCode, 0);
  // Opened without blocking: a command that never ran fails the test
  // instead of hanging it.
  int fd = -1;
  ASSERT_TRUE(DevManager::waitFor(
      [&] { return (fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 10s));
  ASSERT_EQ(::write(fd, "go\n", 3), 3);
  ::close(fd);
  ASSERT_TRUE(DevManager::waitFor(
      [&] { return readFile(file).value_or("").find("command.result") != std::string::npos; }, 15s))
      << relay_->log();
  ASSERT_TRUE(manager_.restart());
  ASSERT_TRUE(DevManager::waitFor([&] { return count("command.result", true) >= 1; }, 15s));
  EXPECT_TRUE(DevManager::waitFor(
      [&] { return readFile(file).value_or("").find("\"outbox\"") == std::string::npos; }, 10s));
  EXPECT_EQ(count("command.result", false), 1u);
  EXPECT_EQ(count("command.accepted", false), 1u);
}

// The parent refuses the node: the relay forgets it and closes the
// session normally; the agent's next connect is refused and it enrolls
// again through the relay.
TEST_F(RelayedAgentTest, RefusedNodeIsForgottenAndTheAgentEnrollsAgain) {
  const protocol::AgentState enrolled = agent_->state();
  const std::string first = enrolled.NodeID;
  const std::string file = relay_->stateDir() + "/host-relay.json.d/" + first + ".json";
  ASSERT_TRUE(std::filesystem::exists(file));

  ASSERT_TRUE(manager_
                  .setFaults(R"({"connect_status":409,"connect_body":"stale epoch\n",)"
                             R"("connect_count":1,"new_node_ids":true,"drop_connections":true})")
                  .has_value());
  ASSERT_TRUE(relay_->process().waitForOutput(
      "err=\"upstream rejected node credential: status 409: stale epoch\""))
      << relay_->log();
  ASSERT_TRUE(agent_->waitForLog("msg=\"agent re-enrolled\"", 1, 20s)) << agent_->log();
  EXPECT_FALSE(std::filesystem::exists(file));
  test::IoThread io;
  RawNode old(io, enrolled);
  auto refused =
      old.dial(relay_->url(), enrolled.ConnectionToken, std::to_string(enrolled.AssignmentEpoch));
  ASSERT_TRUE(refused.refused);
  EXPECT_EQ(refused.refused->status, 401);
  ASSERT_TRUE(agent_->waitForLog("msg=\"agent connected\"", 2, 20s)) << agent_->log();
  EXPECT_NE(agent_->state().NodeID, first);
}

}  // namespace
}  // namespace korvo
