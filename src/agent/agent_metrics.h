// What the agent counts about its own work, and the Prometheus text of it
// served by the optional metrics listener on the agent's event loop.
//
// The rest of the agent reports through the small calls below, made where
// a session starts or ends, a command starts or finishes, a heartbeat
// leaves; gauges that a table already knows (the journal's backlog, open
// tunnels and shells, the convergence gate) are read at the scrape from
// sources the supervisor names. Counters are relaxed atomics: a scrape
// needs each value, not a consistent cut across them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/convergence_gate.h"
#include "base/times.h"

namespace korvo::agent {

class AgentEventJournal;
class AgentShells;
class AgentWebSocketTunnels;

// Where the supervisor is; one state at a time.
enum class SessionState { kStarting, kEnrolling, kConnecting, kConnected, kWaiting };
inline constexpr std::size_t kSessionStates = 5;

// Why a session (a dialled connection) ended.
enum class SessionEnd {
  kStopped,             // the agent is stopping
  kCertificateRenewal,  // its time ran out before the certificate's renewal
  kConnectionLost,      // the connection failed or the parent closed it
  kReplayFailed,        // the stored events could not be resent
  kMessageFailed,       // handling a message of the parent failed
};
inline constexpr std::size_t kSessionEnds = 5;

class AgentMetrics {
 public:
  // The supervisor's progress.
  void enrolling();
  void connecting(std::string_view endpointURL, std::string_view controllerNodeID);
  void dialFailed();
  void reconnectWaiting(Duration delay);
  // A session: dialled, then ended.
  void sessionStarted();
  void sessionEnded(SessionEnd why);
  void heartbeatSent(Time at);
  // A command task: started, its outcome recorded with `status`, ended.
  void commandStarted();
  void commandFinished(std::string_view status);
  void commandEnded();

  // Sources read at each scrape. The journal is replaced when the agent
  // takes another identity; the tables with each session.
  void watchJournal(std::shared_ptr<const AgentEventJournal> journal);
  void watchRemoteAccess(std::weak_ptr<const AgentWebSocketTunnels> tunnels,
                         std::weak_ptr<const AgentShells> shells);
  void watchGate(ConvergenceGate* gate);
  // Drops every source; waits for a scrape in progress.
  void forgetSources();

  // The text exposition. `now` is the steady clock's time for ages.
  std::string render(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::atomic<int> state_{static_cast<int>(SessionState::kStarting)};
  std::atomic<std::uint64_t> sessionsStarted_{0};
  std::array<std::atomic<std::uint64_t>, kSessionEnds> sessionsEnded_{};
  std::atomic<std::uint64_t> dialFailures_{0};
  std::atomic<std::int64_t> backoffNanos_{0};
  std::atomic<std::uint64_t> heartbeatsSent_{0};
  std::atomic<std::int64_t> lastHeartbeatNanos_{0};  // Unix time; 0 before the first
  std::atomic<std::int64_t> commandsRunning_{0};

  std::mutex mu_;  // guards what follows; never held while anything blocks
  std::string endpoint_, controllerNodeID_;
  std::map<std::string, std::uint64_t, std::less<>> commandsFinished_;
  std::shared_ptr<const AgentEventJournal> journal_;
  std::weak_ptr<const AgentWebSocketTunnels> tunnels_;
  std::weak_ptr<const AgentShells> shells_;
  ConvergenceGate* gate_ = nullptr;
  // The gate as last seen: a job holds the gate while it applies (a
  // service start may take minutes), and a scrape on the event loop must
  // not wait for it.
  ConvergenceGate gateSeen_;
};

}  // namespace korvo::agent
