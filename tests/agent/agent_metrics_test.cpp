/*
 * Drives AgentMetrics through its calls and compares the text from render() with whole expected
 * lines. The tests cover a fresh object, the figures after a series of calls, and figures read
 * from a ConvergenceGate while its mutex is free, held and free again. hasLine does the exact
 * matching for all three.
 */
#include "agent/agent_metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace korvo::agent {
namespace {

// The newline put in front lets the first line of the text match too. Since the line must also end
// in a newline, "x 1" does not match "x 1.5" or "x 10".
bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Before anything happened every family is described, the state is
// "starting" and every reason of an end is counted at 0.
TEST(AgentMetricsTest, FreshExpositionDescribesEveryFamily) {
  AgentMetrics metrics;
  const std::string text = metrics.render();
  for (const std::string family :
       {"korvo_agent_session_state", "korvo_agent_session_parent_info",
        "korvo_agent_sessions_started_total", "korvo_agent_sessions_ended_total",
        "korvo_agent_session_dial_failures_total", "korvo_agent_reconnect_backoff_seconds",
        "korvo_agent_journal_pending_events", "korvo_agent_journal_oldest_pending_age_seconds",
        "korvo_agent_commands_running", "korvo_agent_commands_finished_total",
        "korvo_agent_tunnels_open", "korvo_agent_shells_open", "korvo_agent_convergence_run_state",
        "korvo_agent_convergence_config_generation",
        "korvo_agent_convergence_extensions_generation", "korvo_agent_heartbeats_sent_total",
        "korvo_agent_last_heartbeat_timestamp_seconds", "korvo_agent_build_info"}) {
    // The space after the name keeps a longer family with the same beginning from counting as this
    // one.
    EXPECT_NE(text.find("# HELP " + family + " "), std::string::npos) << family;
    EXPECT_NE(text.find("# TYPE " + family + " "), std::string::npos) << family;
  }
  EXPECT_TRUE(hasLine(text, R"(korvo_agent_session_state{state="starting"} 1)")) << text;
  EXPECT_TRUE(hasLine(text, R"(korvo_agent_sessions_ended_total{reason="stopped"} 0)")) << text;
  EXPECT_TRUE(hasLine(text, "korvo_agent_last_heartbeat_timestamp_seconds 0")) << text;
}

TEST(AgentMetricsTest, CallsMoveTheFigures) {
  AgentMetrics metrics;
  metrics.connecting("https://ctl.example:8090", "ctl-1");
  metrics.sessionStarted();
  // Two different reasons, one of them given twice, show that each reason has its own count;
  // connection_lost, which is not used, must stay at 0.
  metrics.sessionEnded(SessionEnd::kCertificateRenewal);
  metrics.sessionEnded(SessionEnd::kMessageFailed);
  metrics.sessionEnded(SessionEnd::kMessageFailed);
  metrics.dialFailed();
  // Given in milliseconds and shown in seconds, so 1500 becomes 1.5. This is also the last call to
  // move the session state, hence "waiting" at 1 and "connected" at 0 below.
  metrics.reconnectWaiting(std::chrono::milliseconds(1500));
  metrics.commandStarted();
  metrics.commandStarted();
  metrics.commandFinished("succeeded");
  // Two starts, then one commandFinished and one commandEnded for the same command, must leave 1
  // running: the pair may take off one command, not two.
  metrics.commandEnded();
  // The 250,000,000 nanoseconds must survive as the .25 in the expected timestamp.
  metrics.heartbeatSent(Time::fromUnix(1700000000, 250'000'000));
  const std::string text = metrics.render();
  for (const std::string line : {
           R"(korvo_agent_session_state{state="waiting"} 1)",
           R"(korvo_agent_session_state{state="connected"} 0)",
           R"(korvo_agent_session_parent_info{endpoint="https://ctl.example:8090",controller_node_id="ctl-1"} 1)",
           "korvo_agent_sessions_started_total 1",
           R"(korvo_agent_sessions_ended_total{reason="certificate_renewal"} 1)",
           R"(korvo_agent_sessions_ended_total{reason="message_failed"} 2)",
           R"(korvo_agent_sessions_ended_total{reason="connection_lost"} 0)",
           "korvo_agent_session_dial_failures_total 1",
           "korvo_agent_reconnect_backoff_seconds 1.5",
           "korvo_agent_commands_running 1",
           R"(korvo_agent_commands_finished_total{status="succeeded"} 1)",
           "korvo_agent_heartbeats_sent_total 1",
           "korvo_agent_last_heartbeat_timestamp_seconds 1700000000.25",
       }) {
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  }
}

// A job holds the gate while it applies, for as long as a service takes to
// start: a scrape then shows what it saw before instead of waiting.
TEST(AgentMetricsTest, ScrapeDuringAConvergenceStepShowsTheGateAsLastSeen) {
  ConvergenceGate gate;
  AgentMetrics metrics;
  metrics.watchGate(&gate);
  gate.state["i-1"] = "running";
  gate.config["i-1"] = 3;
  const auto seen = [&](const std::string& text) {
    return hasLine(text, R"(korvo_agent_convergence_run_state{instance_id="i-1",state="running"} 1)") &&
           hasLine(text, R"(korvo_agent_convergence_config_generation{instance_id="i-1"} 3)");
  };
  // This render has to come before the lock is taken: it gives the metrics the figures they must
  // repeat while the gate is held.
  EXPECT_TRUE(seen(metrics.render()));
  {
    std::lock_guard held(gate.mu);
    gate.state["i-1"] = "stopped";
    gate.config["i-1"] = 4;
    // The gate already says "stopped" and 4, so the old figures can only be remembered ones. A
    // render that waited for the mutex would hang, since this thread holds it.
    EXPECT_TRUE(seen(metrics.render()));
  }
  // With the mutex free again, the next render must pick up the new values.
  const std::string after = metrics.render();
  EXPECT_TRUE(hasLine(after, R"(korvo_agent_convergence_run_state{instance_id="i-1",state="stopped"} 1)"))
      << after;
  EXPECT_TRUE(hasLine(after, R"(korvo_agent_convergence_config_generation{instance_id="i-1"} 4)"));
  metrics.forgetSources();
  // No earlier render saw an extensions entry, so this line could appear only if the gate were
  // still read after forgetSources().
  gate.extensions["i-1"] = 9;
  EXPECT_FALSE(hasLine(metrics.render(),
                       R"(korvo_agent_convergence_extensions_generation{instance_id="i-1"} 9)"));
}

}  // namespace
}  // namespace korvo::agent
