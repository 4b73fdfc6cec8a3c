// The agent's metrics listener against korvo-dev-manager, both run as
// processes: what a scrape shows follows what the agent did (commands, a
// tunnel, a shell, an outage of its parent).
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/files.h"
#include "base/times.h"
#include "protocol/messages.h"
#include "support/agent_process.h"
#include "support/dev_manager.h"
#include "support/io_thread.h"
#include "support/panel_process.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "transport/http_client.h"
#include "transport/websocket.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::DevManager;

// A scrape's samples by series ("name{labels}"), and its status.
struct Scrape {
  int status = 0;
  std::string contentType;
  std::map<std::string, std::string> samples;

  double value(const std::string& series) const {
    const auto it = samples.find(series);
    return it == samples.end() ? -1 : std::stod(it->second);
  }
};

class MetricsClient {
 public:
  explicit MetricsClient(std::string base) : base_(std::move(base)) {}

  Scrape scrape(const std::string& method = "GET", const std::string& path = "/metrics") {
    transport::HttpRequest req{method, base_ + path, {}, ""};
    auto r = io_.run(client_.send(Context::background(), std::move(req)));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    Scrape s;
    if (!r) return s;
    s.status = r->status;
    s.contentType = std::string(r->headers["Content-Type"]);
    std::size_t at = 0;
    while (at < r->body.size()) {
      auto end = r->body.find('\n', at);
      if (end == std::string::npos) end = r->body.size();
      const std::string line = r->body.substr(at, end - at);
      at = end + 1;
      if (line.empty() || line.starts_with("#")) continue;
      const auto space = line.rfind(' ');
      s.samples[line.substr(0, space)] = line.substr(space + 1);
    }
    return s;
  }

  // Scrapes until every series has its value; the last scrape.
  Scrape waitFor(const std::map<std::string, double>& want) {
    Scrape last;
    const bool reached = DevManager::waitFor(
        [&] {
          last = scrape();
          for (const auto& [series, value] : want) {
            if (last.value(series) != value) return false;
          }
          return true;
        },
        20s);
    if (!reached) {
      std::string seen;
      for (const auto& [series, value] : last.samples) seen += series + " " + value + "\n";
      ADD_FAILURE() << "waiting for " << want.begin()->first << "...; last scrape:\n" << seen;
    }
    return last;
  }

 private:
  std::string base_;
  test::IoThread io_;
  transport::HttpClient client_{nullptr, 20s, transport::refuseRedirects};
};

std::string messageOf(const std::string& type, const std::string& member, const std::string& body) {
  return R"({"type":")" + type + R"(",")" + member + R"(":)" + body + "}";
}

TEST(AgentMetricsTest, ScrapesFollowCommandsTunnelsShellsAndAnOutage) {
  DevManager manager;
  ASSERT_TRUE(manager.started());
  test::PanelProcess panel;
  // Nothing is acknowledged, so the journal keeps every event.
  ASSERT_TRUE(manager.setFaults(R"({"ack_events":false})").has_value());
  const Time before = Time::now();
  test::AgentProcess agent(test::AgentOptions{
      manager.url(), "", {"--heartbeat", "1s", "--metrics-listen", "127.0.0.1:0"}});
  ASSERT_TRUE(agent.waitForLog("msg=\"agent connected\"")) << agent.log();
  const std::string marker = "msg=\"metrics listening\"";
  const std::string bound = test::logAttr(test::logLine(agent.log(), marker), "bound");
  ASSERT_TRUE(bound.starts_with("127.0.0.1:")) << agent.log();
  MetricsClient metrics("http://" + bound);
  const std::string node = agent.state().NodeID;

  Scrape s = metrics.waitFor({{R"(korvo_agent_session_state{state="connected"})", 1},
                              {"korvo_agent_sessions_started_total", 1}});
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(s.value(R"(korvo_agent_session_state{state="waiting"})"), 0);
  EXPECT_EQ(s.value(R"(korvo_agent_session_parent_info{endpoint=")" + manager.url() +
                    R"(",controller_node_id=""})"),
            1);
  EXPECT_EQ(s.value(R"(korvo_agent_build_info{version=")" +
                    std::string(protocol::kAgentVersion) + R"("})"),
            1);
  EXPECT_EQ(s.value(R"(korvo_agent_sessions_ended_total{reason="connection_lost"})"), 0);
  EXPECT_EQ(s.value("korvo_agent_reconnect_backoff_seconds"), 0);
  // The first heartbeat goes out as the session starts, but it is counted
  // only once it is written, which may be after the scrape above.
  EXPECT_TRUE(DevManager::waitFor(
      [&] {
        s = metrics.scrape();
        return s.value("korvo_agent_heartbeats_sent_total") >= 1;
      },
      20s));
  EXPECT_EQ(s.value("korvo_agent_commands_running"), 0);
  const double beat = s.value("korvo_agent_last_heartbeat_timestamp_seconds");
  EXPECT_GE(beat, static_cast<double>(before.unixSeconds()));
  EXPECT_LE(beat, static_cast<double>(Time::now().unixSeconds() + 1));

  // Commands: one succeeds, one fails, one runs until the test lets it end.
  const std::string release = agent.stateDir() + "/release";
  ASSERT_TRUE(manager.send(node, test::commandMessage("c1", "terminal.run", R"({"command":"true"})"))
                  .has_value());
  ASSERT_TRUE(
      manager.send(node, test::commandMessage("c2", "file.read", R"({"path":"/nonexistent"})"))
          .has_value());
  metrics.waitFor({{R"(korvo_agent_commands_finished_total{status="succeeded"})", 1},
                   {R"(korvo_agent_commands_finished_total{status="failed"})", 1},
                   {"korvo_agent_commands_running", 0},
                   {"korvo_agent_journal_pending_events", 4}});
  ASSERT_TRUE(manager
                  .send(node, test::commandMessage(
                                  "c3", "terminal.run",
                                  R"({"command":"while [ ! -e )" + release +
                                      R"( ]; do sleep 0.05; done"})"))
                  .has_value());
  s = metrics.waitFor({{"korvo_agent_commands_running", 1},
                       {"korvo_agent_journal_pending_events", 5}});
  EXPECT_GT(s.value("korvo_agent_journal_oldest_pending_age_seconds"), 0);
  std::ofstream(release).put('\n');
  metrics.waitFor({{R"(korvo_agent_commands_finished_total{status="succeeded"})", 2},
                   {"korvo_agent_commands_running", 0},
                   {"korvo_agent_journal_pending_events", 6}});

  // A WebSocket tunnel, open and then closed by its client.
  {
    test::IoThread io;
    const std::string url = "ws" + manager.admin().substr(4) + "/nodes/" + node +
                            "/websocket?target=" + panel.url() + "&path=/echo";
    transport::WebSocketDialOptions options;
    options.dial.proxy = transport::ProxySettings{};
    auto dialed = io.run(transport::dialWebSocket(Context::background(), url, options));
    ASSERT_TRUE(dialed.socket) << (dialed.error ? dialed.error->message() : "");
    ASSERT_TRUE(io.run(dialed.socket->read()).has_value());  // the opening report
    metrics.waitFor({{"korvo_agent_tunnels_open", 1}});
    ASSERT_TRUE(io.run(dialed.socket->close(1000, "")).has_value());
  }
  metrics.waitFor({{"korvo_agent_tunnels_open", 0}});

  // A root shell, open and then closed by the Manager.
  ASSERT_TRUE(manager
                  .send(node, messageOf("shell.open", "shell_open",
                                        R"({"id":"sh1","command":"sleep 60"})"))
                  .has_value());
  metrics.waitFor({{"korvo_agent_shells_open", 1}});
  ASSERT_TRUE(
      manager.send(node, messageOf("shell.close", "shell_close", R"({"id":"sh1"})")).has_value());
  metrics.waitFor({{"korvo_agent_shells_open", 0}});

  // The parent goes away: the session ends, the agent waits and dials in
  // vain; back again, a second session starts and the journal empties.
  manager.stop();
  s = metrics.waitFor({{R"(korvo_agent_sessions_ended_total{reason="connection_lost"})", 1},
                       {R"(korvo_agent_session_state{state="waiting"})", 1}});
  EXPECT_GE(s.value("korvo_agent_reconnect_backoff_seconds"), 1);
  EXPECT_EQ(s.value(R"(korvo_agent_session_state{state="connected"})"), 0);
  EXPECT_TRUE(DevManager::waitFor(
      [&] { return metrics.scrape().value("korvo_agent_session_dial_failures_total") >= 1; }, 20s));
  ASSERT_TRUE(manager.restart());
  s = metrics.waitFor({{"korvo_agent_sessions_started_total", 2},
                       {R"(korvo_agent_session_state{state="connected"})", 1},
                       {"korvo_agent_journal_pending_events", 0}});
  EXPECT_EQ(s.value("korvo_agent_journal_oldest_pending_age_seconds"), 0);
  EXPECT_EQ(s.value("korvo_agent_reconnect_backoff_seconds"), 0);
  EXPECT_EQ(s.value(R"(korvo_agent_sessions_ended_total{reason="connection_lost"})"), 1);

  EXPECT_EQ(metrics.scrape("GET", "/other").status, 404);
  EXPECT_EQ(metrics.scrape("POST").status, 405);
  EXPECT_EQ(agent.stop().exitCode, 0);
}

// The address is checked at start: a busy one stops the agent, and so
// does one that names no host.
TEST(AgentMetricsTest, UnusableListenAddressStopsTheAgent) {
  DevManager manager;
  ASSERT_TRUE(manager.started());
  test::AgentProcess first(test::AgentOptions{manager.url(), "", {"--metrics-listen", "127.0.0.1:0"}});
  ASSERT_TRUE(first.waitForLog("msg=\"metrics listening\"")) << first.log();
  const std::string bound =
      test::logAttr(test::logLine(first.log(), "msg=\"metrics listening\""), "bound");
  test::AgentProcess busy(test::AgentOptions{manager.url(), "", {"--metrics-listen", bound}});
  const auto ended = busy.process().wait();
  EXPECT_EQ(ended.exitCode, 1) << ended.out;
  EXPECT_NE(ended.out.find("metrics listener " + bound), std::string::npos) << ended.out;
}

}  // namespace
}  // namespace korvo
