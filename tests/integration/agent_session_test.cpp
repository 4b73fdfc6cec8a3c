// The agent's control session against korvo-dev-manager, both run as
// processes: commands end to end, durable events across disconnects and
// restarts, credential rejection and the stop by signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "identity/keys.h"
#include "protocol/agent_state.h"
#include "support/agent_process.h"
#include "support/dev_manager.h"
#include "support/freezing_proxy.h"
#include "support/panel_process.h"
#include "support/io_thread.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "transport/http_server.h"
#include "transport/websocket.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::AgentOptions;
using test::AgentProcess;
using test::DevManager;
using test::DevMessage;
using test::PanelProcess;

// The member of a message, or "".
std::string member(const DevMessage& m, const std::string& key) {
  auto v = parseJson(m.raw);
  if (!v || !v->is_object()) return "";
  auto* found = v->as_object().if_contains(key);
  return found && found->is_string() ? std::string(found->as_string()) : "";
}

std::vector<DevMessage> ofType(const std::vector<DevMessage>& all, const std::string& type) {
  std::vector<DevMessage> out;
  for (const auto& m : all) {
    if (m.type == type) out.push_back(m);
  }
  return out;
}

// Waits until the node has sent `count` messages of `type`.
std::vector<DevMessage> waitForType(DevManager& manager, const std::string& node,
                                    const std::string& type, std::size_t count) {
  std::vector<DevMessage> found;
  EXPECT_TRUE(DevManager::waitFor(
      [&] {
        auto all = manager.messages(node);
        if (!all) return false;
        found = ofType(*all, type);
        return found.size() >= count;
      },
      20s))
      << "waiting for " << count << " " << type;
  return found;
}

class AgentSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(manager_.started()); }

  std::unique_ptr<AgentProcess> startAgent(const std::string& stateDir = "") {
    auto agent = std::make_unique<AgentProcess>(
        AgentOptions{manager_.url(), stateDir, {"--heartbeat", "1s"}});
    EXPECT_TRUE(agent->waitForLog("msg=\"agent connected\"")) << agent->log();
    return agent;
  }

  DevManager manager_;
};

TEST_F(AgentSessionTest, CommandRunsOnceAndRepeatsAreAnsweredFromTheLedger) {
  auto agent = startAgent();
  const std::string node = agent->state().NodeID;
  const std::string marker = agent->stateDir() + "/runs";
  const std::string cmd = test::commandMessage(
      "cmd-1", "terminal.run", R"({"command": "echo run >> )" + marker + R"(; echo done"})");
  ASSERT_TRUE(manager_.send(node, cmd).has_value());
  auto results = waitForType(manager_, node, "command.result", 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(member(results[0], "status"), "succeeded");
  EXPECT_EQ(member(results[0], "result"), "done\n");
  EXPECT_EQ(member(results[0], "command_id"), "cmd-1");

  // Delivered again after success: accepted again, answered, not run.
  ASSERT_TRUE(manager_.send(node, cmd).has_value());
  results = waitForType(manager_, node, "command.result", 2);
  EXPECT_EQ(member(results[1], "result"), "done\n");
  EXPECT_EQ(ofType(*manager_.messages(node), "command.accepted").size(), 2u);
  EXPECT_EQ(*readFile(marker), "run\n");

  // The same ID with other content ends the session; the agent reconnects.
  ASSERT_TRUE(
      manager_.send(node, test::commandMessage("cmd-1", "terminal.run", R"({"command":"true"})"))
          .has_value());
  EXPECT_TRUE(agent->waitForLog("command cmd-1 was replayed with different content")) << agent->log();
  EXPECT_TRUE(agent->waitForLog("msg=\"agent connected\"", 2)) << agent->log();
}

TEST_F(AgentSessionTest, StoredEventsAreResentInOrderBeforeTheFirstHeartbeat) {
  ASSERT_TRUE(manager_.setFaults(R"({"ack_events":false})").has_value());
  auto agent = startAgent();
  const std::string node = agent->state().NodeID;
  ASSERT_TRUE(manager_.send(node, test::commandMessage("c1", "system.status", "{}")).has_value());
  ASSERT_TRUE(
      manager_.send(node, test::commandMessage("c2", "file.read", R"({"path":"/nonexistent"})"))
          .has_value());
  const auto firstResults = waitForType(manager_, node, "command.result", 2);
  auto before = manager_.messages(node);
  ASSERT_TRUE(before.has_value());
  std::vector<std::string> events;
  for (const auto& m : *before) {
    if (!m.eventID.empty()) events.push_back(m.raw);
  }
  ASSERT_EQ(events.size(), 4u);  // two accepted, two results

  // Acknowledge nothing, drop the connection: everything comes again, in
  // order and byte for byte, before the new session's first heartbeat.
  ASSERT_TRUE(manager_.setFaults(R"({"ack_events":true,"drop_connections":true})").has_value());
  ASSERT_TRUE(agent->waitForLog("msg=\"agent connected\"", 2)) << agent->log();
  std::vector<DevMessage> after;
  ASSERT_TRUE(DevManager::waitFor(
      [&] {
        auto all = manager_.messages(node);
        if (!all) return false;
        after.assign(all->begin() + static_cast<std::ptrdiff_t>(before->size()), all->end());
        return after.size() >= 5;
      },
      20s));
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(after[i].raw, events[i]) << i;
    EXPECT_TRUE(after[i].duplicate) << i;
  }
  EXPECT_EQ(after[4].type, "heartbeat");

  // Acknowledged events are never sent again.
  ASSERT_TRUE(manager_.setFaults(R"({"drop_connections":true})").has_value());
  ASSERT_TRUE(agent->waitForLog("msg=\"agent connected\"", 3)) << agent->log();
  const std::size_t count = manager_.messages(node)->size();
  ASSERT_TRUE(DevManager::waitFor(
      [&] { return manager_.messages(node)->size() > count; }, 10s));
  EXPECT_EQ(manager_.messages(node)->at(count).type, "heartbeat");
}

TEST_F(AgentSessionTest, KilledDuringACommandReportsTheRestartFailure) {
  auto agent = startAgent();
  const std::string node = agent->state().NodeID;
  const std::string stateDir = agent->stateDir();
  const std::string cmd =
      test::commandMessage("long-1", "terminal.run", R"({"command":"sleep 30"})");
  ASSERT_TRUE(manager_.send(node, cmd).has_value());
  // Killed once the ledger holds the command as running, i.e. it has begun.
  ASSERT_TRUE(DevManager::waitFor(
      [&] {
        auto ledger = readFile(agent->statePath() + ".commands");
        return ledger && ledger->find(R"("status":"running")") != std::string::npos;
      },
      20s));
  // Delivered again while it runs: accepted, and nothing else.
  ASSERT_TRUE(manager_.send(node, cmd).has_value());
  EXPECT_EQ(waitForType(manager_, node, "command.accepted", 2).size(), 2u);
  EXPECT_TRUE(ofType(*manager_.messages(node), "command.result").empty());
  agent->kill();

  // The killed agent's object still owns the directory; the new one reuses it.
  auto restarted = std::make_unique<AgentProcess>(
      AgentOptions{manager_.url(), stateDir, {"--heartbeat", "1s"}});
  ASSERT_TRUE(restarted->waitForLog("msg=\"agent connected\"")) << restarted->log();
  ASSERT_TRUE(manager_.send(node, cmd).has_value());
  auto results = waitForType(manager_, node, "command.result", 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(member(results[0], "status"), "failed");
  EXPECT_EQ(member(results[0], "result"),
            "Agent restarted while this command was executing; target state is uncertain. "
            "Inspect the host before issuing a new command ID.");
}

TEST_F(AgentSessionTest, RejectedCredentialReenrollsAndReconnectsAtOnce) {
  auto agent = startAgent();
  ASSERT_TRUE(manager_.setFaults(R"({"connect_status":409,"drop_connections":true})").has_value());
  ASSERT_TRUE(agent->waitForLog("msg=\"agent re-enrolled\"")) << agent->log();
  ASSERT_TRUE(manager_.setFaults(R"({"connect_status":0})").has_value());
  ASSERT_TRUE(agent->waitForLog("msg=\"agent connected\"", 2, 30s)) << agent->log();
  // The first dial after the drop was refused; the agent enrolled and dialled
  // again without a back-off wait in between.
  const std::string log = agent->log();
  const auto reenrolled = log.find("agent re-enrolled");
  const auto firstClosed = log.find("control connection closed");
  EXPECT_TRUE(firstClosed != std::string::npos && firstClosed < reenrolled) << log;

  // A 500 only waits and retries.
  ASSERT_TRUE(manager_.setFaults(R"({"connect_status":500,"drop_connections":true})").has_value());
  ASSERT_TRUE(agent->waitForLog("control connection closed", 3, 20s)) << agent->log();
  const int reenrolls = agent->countLog("agent re-enrolled");
  ASSERT_TRUE(manager_.setFaults(R"({"connect_status":0})").has_value());
  EXPECT_TRUE(agent->waitForLog("msg=\"agent connected\"", 3, 30s)) << agent->log();
  EXPECT_EQ(agent->countLog("agent re-enrolled"), reenrolls);
}

TEST_F(AgentSessionTest, SigtermClosesTheSessionAndExitsZero) {
  auto agent = startAgent();
  const std::string node = agent->state().NodeID;
  ASSERT_TRUE(manager_.waitForNode(node, [](const test::DevNode& n) { return n.connected; }).has_value());
  auto r = agent->stop(SIGTERM);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(manager_.waitForNode(node, [](const test::DevNode& n) { return !n.connected; }).has_value());
}

// True while a process whose command line holds `token` runs.
bool processRuns(const std::string& token) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    if (readFile(entry.path().string() + "/cmdline").value_or("").find(token) !=
        std::string::npos) {
      return true;
    }
  }
  return false;
}

// A root shell through the control session: opened, typed into, resized by
// its size at the start, ended with its status; and a shell still open
// when the agent stops does not outlive it.
TEST_F(AgentSessionTest, RootShellThroughTheSession) {
  auto agent = startAgent();
  const std::string node = agent->state().NodeID;
  ASSERT_TRUE(
      manager_.send(node, R"({"type":"shell.open","shell_open":{"id":"sh1","rows":24,"cols":80}})")
          .has_value());
  auto opened = waitForType(manager_, node, "shell.opened", 1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(*parseJson(opened[0].raw),
            *parseJson(R"({"type":"shell.opened","shell_opened":{"id":"sh1"}})"));
  const std::string keys = base64Encode("stty size; echo marker-$((6*7)); exit 4\n");
  ASSERT_TRUE(manager_
                  .send(node, R"({"type":"shell.frame","shell_frame":{"id":"sh1","data_base64":")" +
                                  keys + R"("}})")
                  .has_value());
  auto closed = waitForType(manager_, node, "shell.close", 1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(*parseJson(closed[0].raw),
            *parseJson(R"({"type":"shell.close",)"
                       R"("shell_close":{"id":"sh1","exit_code":4,"reason":"exit status 4"}})"));
  std::string output;
  for (const auto& frame : ofType(*manager_.messages(node), "shell.frame")) {
    auto v = parseJson(frame.raw);
    const auto& body = v->as_object().at("shell_frame").as_object();
    EXPECT_EQ(body.at("id"), "sh1");
    auto bytes = base64Decode(body.at("data_base64").as_string());
    output.append(bytes->begin(), bytes->end());
  }
  EXPECT_NE(output.find("24 80\r\nmarker-42"), std::string::npos) << output;

  ASSERT_TRUE(
      manager_
          .send(node, R"({"type":"shell.open","shell_open":{"id":"sh2","command":"sleep 61.75"}})")
          .has_value());
  ASSERT_EQ(waitForType(manager_, node, "shell.opened", 2).size(), 2u);
  EXPECT_TRUE(processRuns("61.75"));
  EXPECT_EQ(agent->stop(SIGTERM).exitCode, 0);
  EXPECT_TRUE(DevManager::waitFor([] { return !processRuns("61.75"); }, 10s));
}

// An agent that took its token from the environment keeps it from what it
// starts: a command and a shell, each through the session, see none.
TEST_F(AgentSessionTest, TokenFromTheEnvironmentStaysWithTheAgent) {
  AgentProcess agent(AgentOptions{
      manager_.url(), "", {"--heartbeat", "1s"}, {{"KORVO_ENROLLMENT_TOKEN", "dev-token"}}});
  ASSERT_TRUE(agent.waitForLog("msg=\"agent connected\"")) << agent.log();
  const std::string node = agent.state().NodeID;
  const std::string probe = "echo \"token=${KORVO_ENROLLMENT_TOKEN-unset}\"";
  ASSERT_TRUE(manager_
                  .send(node, test::commandMessage("cmd-env", "terminal.run",
                                                   R"({"command":)" + jsonString(probe) + "}"))
                  .has_value());
  auto results = waitForType(manager_, node, "command.result", 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(member(results[0], "result"), "token=unset\n");

  ASSERT_TRUE(manager_
                  .send(node, R"({"type":"shell.open","shell_open":{"id":"sh-env","command":)" +
                                  jsonString(probe) + "}}")
                  .has_value());
  ASSERT_EQ(waitForType(manager_, node, "shell.close", 1).size(), 1u);
  std::string output;
  for (const auto& frame : ofType(*manager_.messages(node), "shell.frame")) {
    auto v = parseJson(frame.raw);
    auto bytes = base64Decode(v->as_object().at("shell_frame").at("data_base64").as_string());
    output.append(bytes->begin(), bytes->end());
  }
  EXPECT_EQ(output, "token=unset\r\n");
}

// `korvo-dev-manager shell` attaches its input and output to a new shell on
// the node and leaves with the shell's exit status; an unknown node is
// refused before anything opens.
TEST_F(AgentSessionTest, DevManagerShellCommandAttachesToTheNode) {
  auto agent = startAgent();
  const std::string node = agent->state().NodeID;
  const std::string cli = test::program("korvo-dev-manager");
  test::ChildProcess shell(
      "/bin/sh", {"-c", "printf 'echo marker-$((6*7)); exit 7\\n' | " + cli + " shell --admin " +
                            manager_.admin() + " " + node});
  auto r = shell.wait();
  EXPECT_EQ(r.exitCode, 7) << r.out << r.err;
  EXPECT_NE(r.out.find("marker-42"), std::string::npos) << r.out;

  test::ChildProcess unknown(cli, {"shell", "--admin", manager_.admin(), "no-such-node"});
  auto refused = unknown.wait();
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("status 404: unknown node"), std::string::npos) << refused.err;
}

// The operator console: the fleet as a table, a command made of an action
// and a payload whose durable result is awaited, the node's events, and
// the refusals of bad operands.
TEST_F(AgentSessionTest, ConsoleListsSendsAndFollows) {
  auto agent = startAgent();
  const std::string node = agent->state().NodeID;
  const std::string cli = test::program("korvo-dev-manager");
  const std::string admin = manager_.admin();
  ASSERT_TRUE(DevManager::waitFor(
      [&] {
        auto n = manager_.nodes();
        return n && !n->empty() && n->front().lastHeartbeat != "0001-01-01T00:00:00Z";
      },
      10s));

  auto table = test::runProgram(cli, {"nodes", "--admin", admin});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  const auto lines = splitLines(table.out);
  ASSERT_EQ(lines.size(), 2u) << table.out;
  EXPECT_TRUE(lines[0].starts_with("NODE")) << table.out;
  for (const std::string_view column :
       {"ROLE", "CLUSTER", "CONNECTED", "LAST HEARTBEAT", "VERSION"}) {
    EXPECT_NE(lines[0].find(column), std::string_view::npos) << column;
  }
  EXPECT_TRUE(lines[1].starts_with(node + "  ")) << table.out;
  for (const std::string_view cell : {" node ", " shanghai-lab ", " yes ", " 0.7.2"}) {
    EXPECT_NE(lines[1].find(cell), std::string_view::npos) << cell << " in " << table.out;
  }

  auto sent = test::runProgram(cli, {"send", "--admin", admin, "--wait", "--id", "console-1", node,
                                     "terminal.run", R"({"command": "echo from the console"})"});
  EXPECT_EQ(sent.exitCode, 0) << sent.err;
  EXPECT_EQ(sent.out, "sent terminal.run console-1\nconsole-1: succeeded\nfrom the console\n\n");
  auto failed = test::runProgram(cli, {"send", "--admin", admin, "--wait", "--id", "console-2",
                                       node, "terminal.run", R"({"command": "exit 3"})"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_NE(failed.out.find("console-2: failed\nexit status 3"), std::string::npos) << failed.out;

  auto events = test::runProgram(cli, {"events", "--admin", admin, node});
  EXPECT_EQ(events.exitCode, 0);
  EXPECT_NE(events.out.find(R"("command_id":"console-1")"), std::string::npos);
  test::ChildProcess follow(cli, {"events", "--admin", admin, "--follow", node});
  ASSERT_TRUE(follow.waitForOutput(R"("command_id":"console-2")"));
  ASSERT_EQ(
      test::runProgram(cli, {"send", "--admin", admin, "--id", "console-3", node, "system.status"})
          .exitCode,
      0);
  EXPECT_TRUE(follow.waitForOutput(R"("command_id":"console-3")"));
  follow.signal(SIGTERM);

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"send", "--admin", admin, node},
        {"send", "--admin", admin, node, "system.status", "[1]"},
        {"send", "--admin", admin, "--message", "m.json", node, "system.status"},
        {"nodes", "--admin", admin, "extra"}}) {
    EXPECT_EQ(test::runProgram(cli, bad).exitCode, 2) << bad[0] << " " << bad.back();
  }
  EXPECT_EQ(test::runProgram(cli, {"send", "-h"}).exitCode, 0);
}


// A tunnel request through the control session reaches a panel on this
// host, and its answer comes back as "tunnel.response".
TEST_F(AgentSessionTest, TunnelRequestReachesThePanel) {
  PanelProcess panel;
  auto agent = startAgent();
  const std::string node = agent->state().NodeID;
  ASSERT_TRUE(
      manager_
          .send(node, R"({"type":"tunnel.request","request":{"id":"t1","instance_id":"i",)"
                      R"("target":")" +
                          panel.url() +
                          R"(","method":"GET","path":"/echo/index.html","raw_query":"x=1"}})")
          .has_value());
  auto answers = waitForType(manager_, node, "tunnel.response", 1);
  ASSERT_EQ(answers.size(), 1u);
  auto doc = parseJson(answers[0].raw);
  const auto& response = doc->as_object().at("response").as_object();
  EXPECT_EQ(response.at("id"), "t1");
  EXPECT_EQ(response.at("status_code"), 201);
  auto body = base64Decode(response.at("body_base64").as_string());
  EXPECT_EQ(std::string(body->begin(), body->end()), "GET /echo/index.html?x=1");

  // The same by hand, with the simulator's command.
  test::ChildProcess cli(test::program("korvo-dev-manager"),
                         {"tunnel", "--admin", manager_.admin(), node, panel.url(), "/status"});
  auto printed = cli.wait();
  EXPECT_EQ(printed.exitCode, 0) << printed.err;
  EXPECT_TRUE(printed.out.starts_with("status 200\n")) << printed.out;
  EXPECT_TRUE(printed.out.ends_with("\n\n{\"status\":\"ok\",\"name\":\"korvo\",\"panel\":true}"))
      << printed.out;
}

// A WebSocket tunnel through the control session, driven through the
// simulator's admin API: the panel's chosen subprotocol, text and binary
// both ways, the client's close, and the panel's close code reported.
TEST_F(AgentSessionTest, WebSocketTunnelReachesThePanel) {
  PanelProcess panel;
  auto agent = startAgent();
  const std::string node = agent->state().NodeID;
  test::IoThread io;
  const auto dial = [&](const std::string& path) {
    const std::string url = "ws" + manager_.admin().substr(4) + "/nodes/" + node +
                            "/websocket?target=" + panel.url() + "&path=" + path +
                            "&subprotocols=other,korvo.v2";
    transport::WebSocketDialOptions options;
    options.dial.proxy = transport::ProxySettings{};
    return io.run(transport::dialWebSocket(Context::background(), url, options));
  };
  auto dialed = dial("/echo");
  ASSERT_TRUE(dialed.socket) << (dialed.error ? dialed.error->message() : "");
  transport::WebSocket& client = *dialed.socket;
  const auto next = [&] { return io.run(client.read()); };
  auto opened = next();
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(parseJson(opened->data)->as_object().at("subprotocol"), "korvo.v2") << opened->data;
  const std::string binary("\x00\x01\xfe", 3);
  ASSERT_TRUE(io.run(client.write("hello", false)).has_value());
  auto text = next();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->data, "hello");
  EXPECT_FALSE(text->binary);
  ASSERT_TRUE(io.run(client.write(binary, true)).has_value());
  auto bytes = next();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->data, binary);
  EXPECT_TRUE(bytes->binary);
  ASSERT_TRUE(io.run(client.close(1000, "")).has_value());

  auto closing = dial("/close/4000");
  ASSERT_TRUE(closing.socket);
  ASSERT_TRUE(io.run(closing.socket->read()).has_value());  // the opening report
  auto report = io.run(closing.socket->read());
  ASSERT_TRUE(report.has_value());
  auto end = parseJson(report->data);
  EXPECT_EQ(end->as_object().at("status_code"), 4000) << report->data;
  EXPECT_EQ(end->as_object().at("reason"), "local Korvo WebSocket closed");

  // The same by hand: lines in, messages out, the end of the input closes.
  test::ChildProcess cli(
      "/bin/sh", {"-c", "{ printf 'hello\\n'; sleep 2; } | " + test::program("korvo-dev-manager") +
                            " websocket --admin " + manager_.admin() + " " + node + " " +
                            panel.url() + " /echo"});
  auto printed = cli.wait();
  EXPECT_EQ(printed.exitCode, 0) << printed.err;
  EXPECT_NE(printed.out.find("\nhello\n"), std::string::npos) << printed.out;
}

// "agent.upgrade" end to end. A copy of korvo-agent in a directory of its
// own receives a newer build of itself (the same program with its version
// text changed, signed here with a key made for the test), reports the
// result, re-executes on it and comes back with the new version; the old
// binary stays as ".previous", and the result reaches the Manager once. A
// binary that prints another version than the command names is refused
// first, and the agent goes on running.
TEST_F(AgentSessionTest, AgentUpgradesItself) {
  test::TempDir bin;
  const std::string agentPath = bin.file("korvo-agent");
  const std::string original = *readFile(test::program("korvo-agent"));
  std::string newer = original;
  int patched = 0;
  for (auto at = newer.find(std::string("0.7.2\0", 6)); at != std::string::npos;
       at = newer.find(std::string("0.7.2\0", 6), at + 1)) {
    newer[at + 4] = '3';
    ++patched;
  }
  ASSERT_GT(patched, 0) << "the version text is not in the binary";
  std::ofstream(agentPath, std::ios::binary) << original;
  ::chmod(agentPath.c_str(), 0755);

  test::IoThread io;
  auto releases =
      transport::HttpServer::create(io.executor(), [&newer](transport::ServerExchange& ex) {
        return ex.reply(200, newer, "application/octet-stream");
      });
  ASSERT_TRUE(releases->listen("127.0.0.1", 0));
  releases->start();
  const std::string key = *identity::NewPrivateKey();
  const auto digest = identity::Sha256::of(newer);
  const std::string signature = base64Encode(*identity::signEd25519(
      key, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())));
  const auto upgrade = [&](const std::string& id, const std::string& version) {
    return test::commandMessage(
        id, "agent.upgrade",
        R"({"program":"korvo-agent","version":")" + version +
            R"(","source_url":"http://127.0.0.1:)" + std::to_string(releases->port()) +
            R"(/korvo-agent","digest":")" + hexEncode(digest) + R"(","signature":")" + signature +
            R"(","key_id":"release","timeout_seconds":300})");
  };

  auto agent = std::make_unique<AgentProcess>(AgentOptions{
      manager_.url(),
      "",
      {"--heartbeat", "1s", "--artifact-trust-key",
       "release=" + identity::PublicKey(key)->publicKey, "--artifact-dir", bin.file("cache")},
      {},
      agentPath});
  ASSERT_TRUE(agent->waitForLog("msg=\"agent connected\"")) << agent->log();
  const std::string node = agent->state().NodeID;

  ASSERT_TRUE(manager_.send(node, upgrade("u1", "0.7.9")).has_value());
  auto results = waitForType(manager_, node, "command.result", 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(member(results[0], "status"), "failed");
  EXPECT_EQ(member(results[0], "result"), "upgraded Agent version output does not match \"0.7.9\"");
  EXPECT_EQ(*readFile(agentPath), original);

  ASSERT_TRUE(manager_.send(node, upgrade("u2", "0.7.3")).has_value());
  results = waitForType(manager_, node, "command.result", 2);
  // The new image sends the result again when the acknowledgement did not
  // reach the old one before it went: that copy is a duplicate.
  std::erase_if(results, [](const DevMessage& m) { return m.duplicate; });
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(member(results[1], "status"), "succeeded") << results[1].raw;
  const std::string target = std::filesystem::canonical(agentPath).string();
  EXPECT_EQ(member(results[1], "result"), "control binary replaced at " + target +
                                              "; previous binary kept at " + target + ".previous");
  ASSERT_TRUE(agent->waitForLog("msg=\"agent connected\"", 2, 60s)) << agent->log();
  // The new image says so in its heartbeats.
  EXPECT_TRUE(DevManager::waitFor(
      [&] {
        auto all = manager_.messages(node);
        if (!all) return false;
        const auto beats = ofType(*all, "heartbeat");
        return !beats.empty() && beats.back().raw.find("\"0.7.3\"") != std::string::npos;
      },
      20s));
  EXPECT_EQ(*readFile(agentPath), newer);
  EXPECT_EQ(*readFile(agentPath + ".previous"), original);
  int kept = 0;
  const auto received = manager_.messages(node);
  ASSERT_TRUE(received.has_value());
  for (const auto& m : *received) {
    if (m.type == "command.result" && !m.duplicate && member(m, "command_id") == "u2") ++kept;
  }
  EXPECT_EQ(kept, 1);
  releases->stop();
}

// A command that ignores its cancellation (a read of a FIFO nobody writes)
// does not hold up the stop; its record stays "running" for the next start
// to settle.
TEST_F(AgentSessionTest, SigtermDoesNotWaitForAStuckCommand) {
  auto agent = startAgent();
  const std::string node = agent->state().NodeID;
  const std::string fifo = agent->stateDir() + "/stuck.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(
      manager_
          .send(node, test::commandMessage("stuck", "file.read", R"({"path":")" + fifo + R"("})"))
          .has_value());
  waitForType(manager_, node, "command.accepted", 1);

  const auto before = std::chrono::steady_clock::now();
  auto r = agent->stop(SIGTERM);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
  const std::string ledger = readFile(agent->statePath() + ".commands").value_or("");
  EXPECT_NE(ledger.find(R"("status":"running")"), std::string::npos) << ledger;
}

// A parent that goes silent without closing (its host died, a NAT forgot
// the connection) is given up within the keep-alive bound — twice the
// heartbeat here — and the agent connects again.
TEST_F(AgentSessionTest, SilentParentIsLeftAndTheAgentReconnects) {
  const auto port = manager_.url().substr(manager_.url().rfind(':') + 1);
  test::FreezingProxy proxy(static_cast<std::uint16_t>(std::stoi(port)));
  AgentProcess agent(AgentOptions{"http://127.0.0.1:" + std::to_string(proxy.port()), "",
                                  {"--heartbeat", "1s"}});
  ASSERT_TRUE(agent.waitForLog("msg=\"agent connected\"")) << agent.log();
  proxy.freeze();
  const auto frozenAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.waitForLog("msg=\"control connection closed\"", 1, 30s)) << agent.log();
  EXPECT_LT(std::chrono::steady_clock::now() - frozenAt, 15s);
  EXPECT_TRUE(agent.waitForLog("msg=\"agent connected\"", 2, 30s)) << agent.log();
  EXPECT_GE(proxy.accepted(), 2u);
}

}  // namespace
}  // namespace korvo
