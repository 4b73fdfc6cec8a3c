/*
 * Records the agent's progress as it is reported and turns it into Prometheus text on demand.
 * Plain counters and the session state are relaxed atomics, while strings, the per-status map and
 * the watched sources share mu_. render reads the state first, then holds mu_ to its end while it
 * asks the journal, the tunnel and shell tables and the gate for their current figures. The
 * supervisor's sources must be dropped with forgetSources before a watched gate is destroyed.
 */
#include "agent/agent_metrics.h"

#include "agent/control/journal.h"
#include "agent/shells.h"
#include "agent/tunnels/websocket_tunnels.h"
#include "protocol/messages.h"
#include "transport/metrics_text.h"

namespace korvo::agent {
namespace {

// Indexed by the value of SessionState, so the order must follow the enum: state 3, kConnected, is
// "connected". A new state needs its name at the same position.
constexpr std::array<std::string_view, kSessionStates> kStateNames = {
    "starting", "enrolling", "connecting", "connected", "waiting"};
// Indexed by SessionEnd in the same way; render pairs name i with sessionsEnded_[i].
constexpr std::array<std::string_view, kSessionEnds> kEndNames = {
    "stopped", "certificate_renewal", "connection_lost", "replay_failed", "message_failed"};

// Whole seconds and their fraction apart, so that a Unix time keeps its
// fraction in a double.
double seconds(std::int64_t nanos) {
  // For example, 1'700'000'000'250'000'000 ns becomes 1700000000 + 0.25. As one integer it is
  // beyond 2^53, where a double no longer holds every whole number.
  return static_cast<double>(nanos / 1'000'000'000) +
         static_cast<double>(nanos % 1'000'000'000) / 1e9;
}

std::uint64_t load(const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); }

}  // namespace

void AgentMetrics::enrolling() {
  state_.store(static_cast<int>(SessionState::kEnrolling), std::memory_order_relaxed);
}

void AgentMetrics::connecting(std::string_view endpointURL, std::string_view controllerNodeID) {
  {
    // Both strings change under one lock, so a scrape cannot pair the new endpoint with the
    // previous controller node.
    std::lock_guard lock(mu_);
    endpoint_ = endpointURL;
    controllerNodeID_ = controllerNodeID;
  }
  // Clears the delay left by reconnectWaiting, which would otherwise still be shown during the
  // dial.
  backoffNanos_.store(0, std::memory_order_relaxed);
  state_.store(static_cast<int>(SessionState::kConnecting), std::memory_order_relaxed);
}

void AgentMetrics::dialFailed() { dialFailures_.fetch_add(1, std::memory_order_relaxed); }

void AgentMetrics::reconnectWaiting(Duration delay) {
  backoffNanos_.store(delay.count(), std::memory_order_relaxed);
  state_.store(static_cast<int>(SessionState::kWaiting), std::memory_order_relaxed);
}

void AgentMetrics::sessionStarted() {
  sessionsStarted_.fetch_add(1, std::memory_order_relaxed);
  state_.store(static_cast<int>(SessionState::kConnected), std::memory_order_relaxed);
}

void AgentMetrics::sessionEnded(SessionEnd why) {
  // The reason is used as an index without a check, so every SessionEnd value must stay below
  // kSessionEnds.
  sessionsEnded_[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  // Connecting is the state between sessions until another call, such as reconnectWaiting,
  // replaces it.
  state_.store(static_cast<int>(SessionState::kConnecting), std::memory_order_relaxed);
}

void AgentMetrics::heartbeatSent(Time at) {
  heartbeatsSent_.fetch_add(1, std::memory_order_relaxed);
  // Nanoseconds since 1970 in a signed 64-bit value last until the year 2262.
  lastHeartbeatNanos_.store(at.unixSeconds() * 1'000'000'000 + at.nanos(),
                            std::memory_order_relaxed);
}

void AgentMetrics::commandStarted() { commandsRunning_.fetch_add(1, std::memory_order_relaxed); }

// Counts an outcome only; the running gauge goes down in commandEnded, which must follow each
// commandStarted once, whether or not an outcome was recorded.
void AgentMetrics::commandFinished(std::string_view status) {
  std::lock_guard lock(mu_);
  // The map's transparent comparison looks up a string_view directly; a string is built only for a
  // status seen for the first time, which starts at 0 and is raised to 1 below.
  auto it = commandsFinished_.find(status);
  if (it == commandsFinished_.end()) it = commandsFinished_.emplace(std::string(status), 0).first;
  ++it->second;
}

void AgentMetrics::commandEnded() { commandsRunning_.fetch_sub(1, std::memory_order_relaxed); }

void AgentMetrics::watchJournal(std::shared_ptr<const AgentEventJournal> journal) {
  std::lock_guard lock(mu_);
  // Shared ownership keeps the journal alive until another replaces it or forgetSources runs.
  journal_ = std::move(journal);
}

void AgentMetrics::watchRemoteAccess(std::weak_ptr<const AgentWebSocketTunnels> tunnels,
                                     std::weak_ptr<const AgentShells> shells) {
  std::lock_guard lock(mu_);
  tunnels_ = std::move(tunnels);
  shells_ = std::move(shells);
}

// The gate is not owned: it must live until forgetSources returns or another gate is set.
void AgentMetrics::watchGate(ConvergenceGate* gate) {
  std::lock_guard lock(mu_);
  gate_ = gate;
}

void AgentMetrics::forgetSources() {
  // render holds mu_ for as long as it uses a source, so once this returns no scrape still touches
  // the gate. The counters and gateSeen_ are kept, and later scrapes go on showing them.
  std::lock_guard lock(mu_);
  journal_.reset();
  tunnels_.reset();
  shells_.reset();
  gate_ = nullptr;
}

std::string AgentMetrics::render(std::chrono::steady_clock::time_point now) {
  transport::MetricsText out;
  // Read once, so that a change during the loop cannot mark two states, or none, as current.
  const int state = state_.load(std::memory_order_relaxed);
  out.family("korvo_agent_session_state", "gauge",
             "Where the agent's control loop is: 1 for the current state.");
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    out.sample("korvo_agent_session_state", {{"state", kStateNames[i]}},
               std::int64_t{static_cast<int>(i) == state ? 1 : 0});
  }

  // Held until the text is complete; connecting and commandFinished wait for it meanwhile.
  std::lock_guard lock(mu_);
  out.family("korvo_agent_session_parent_info", "gauge",
             "The control endpoint of the current or last session, and its controller node.");
  // Empty until the first connecting call; afterwards the last endpoint stays, even when its
  // session has ended.
  if (!endpoint_.empty()) {
    out.sample("korvo_agent_session_parent_info",
               {{"endpoint", endpoint_}, {"controller_node_id", controllerNodeID_}}, std::int64_t{1});
  }
  out.counter("korvo_agent_sessions_started_total", "Control sessions whose connection was made.",
              load(sessionsStarted_));
  out.family("korvo_agent_sessions_ended_total", "counter", "Control sessions ended, by reason.");
  // Reasons that have not occurred are written too, with 0, so their series exist from the first
  // scrape.
  for (std::size_t i = 0; i < kEndNames.size(); ++i) {
    out.sample("korvo_agent_sessions_ended_total", {{"reason", kEndNames[i]}},
               std::to_string(load(sessionsEnded_[i])));
  }
  out.counter("korvo_agent_session_dial_failures_total",
              "Connections to a control endpoint that failed or were refused.",
              load(dialFailures_));
  out.gauge("korvo_agent_reconnect_backoff_seconds",
            "The wait before the next connection; 0 while connecting or connected.",
            seconds(backoffNanos_.load(std::memory_order_relaxed)));

  AgentEventJournal::Backlog backlog;
  if (journal_) backlog = journal_->backlog();
  out.gauge("korvo_agent_journal_pending_events",
            "Durable events in the journal waiting for the parent's acknowledgement.",
            static_cast<std::int64_t>(backlog.events));
  // The age is a difference of steady clock times, so a change of the wall clock does not disturb
  // it.
  out.gauge("korvo_agent_journal_oldest_pending_age_seconds",
            "How long the oldest pending event has been held by this process; 0 when none.",
            backlog.oldestSince ? seconds(std::chrono::duration_cast<Duration>(
                                              now - *backlog.oldestSince).count())
                                : 0.0);

  out.gauge("korvo_agent_commands_running", "Command tasks running.",
            commandsRunning_.load(std::memory_order_relaxed));
  out.family("korvo_agent_commands_finished_total", "counter",
             "Commands run to an outcome recorded in the ledger, by status.");
  for (const auto& [status, n] : commandsFinished_) {
    out.sample("korvo_agent_commands_finished_total", {{"status", status}}, std::to_string(n));
  }

  // The locked pointers keep both tables alive while they are read; an expired one counts as 0.
  const auto tunnels = tunnels_.lock();
  const auto shells = shells_.lock();
  out.gauge("korvo_agent_tunnels_open", "WebSocket tunnels open in the current session.",
            static_cast<std::int64_t>(tunnels ? tunnels->size() : 0));
  out.gauge("korvo_agent_shells_open", "Root shells open in the current session.",
            static_cast<std::int64_t>(shells ? shells->size() : 0));

  if (gate_ != nullptr) {
    // Only a try: if a job holds the gate, this scrape repeats the previous copy. A thread that
    // holds the gate and waits for mu_ therefore cannot deadlock with a scrape. The three maps are
    // copied under one lock and so belong together.
    std::unique_lock gateLock(gate_->mu, std::try_to_lock);
    if (gateLock.owns_lock()) {
      gateSeen_.state = gate_->state;
      gateSeen_.config = gate_->config;
      gateSeen_.extensions = gate_->extensions;
    }
  }
  out.family("korvo_agent_convergence_run_state", "gauge",
             "The run state last applied to each instance without error.");
  // The state is a label and the value is always 1, whereas the two families below carry the
  // generation as the value.
  for (const auto& [instance, applied] : gateSeen_.state) {
    out.sample("korvo_agent_convergence_run_state", {{"instance_id", instance}, {"state", applied}},
               std::int64_t{1});
  }
  out.family("korvo_agent_convergence_config_generation", "gauge",
             "The configuration generation last applied in full, by instance.");
  for (const auto& [instance, generation] : gateSeen_.config) {
    out.sample("korvo_agent_convergence_config_generation", {{"instance_id", instance}},
               generation);
  }
  out.family("korvo_agent_convergence_extensions_generation", "gauge",
             "The extension generation last applied in full, by instance.");
  for (const auto& [instance, generation] : gateSeen_.extensions) {
    out.sample("korvo_agent_convergence_extensions_generation", {{"instance_id", instance}},
               generation);
  }

  out.counter("korvo_agent_heartbeats_sent_total", "Heartbeats written to the parent.",
              load(heartbeatsSent_));
  out.gauge("korvo_agent_last_heartbeat_timestamp_seconds",
            "Unix time of the last heartbeat written; 0 before the first.",
            seconds(lastHeartbeatNanos_.load(std::memory_order_relaxed)));
  out.family("korvo_agent_build_info", "gauge", "The agent's version.");
  out.sample("korvo_agent_build_info", {{"version", protocol::kAgentVersion}}, std::int64_t{1});
  return out.take();
}

}  // namespace korvo::agent
