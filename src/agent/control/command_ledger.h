// The command ledger: at most one execution per command ID and control
// identity. A repeated command is answered from its stored outcome, a
// repeated ID with other content is refused, and a command left running by
// an earlier agent process is settled as failed instead of being run again.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/times.h"
#include "protocol/records.h"

namespace korvo::agent {

struct AgentCommandRecord {
  std::string CommandID;
  std::string Fingerprint;  // commandFingerprint of the command first seen with this ID
  std::string Action;
  std::string Status;  // "running", "succeeded" or "failed"
  std::string Result;  // omitted from the file when empty
  std::string SessionID;
  Time UpdatedAt;

  bool terminal() const { return Status == "succeeded" || Status == "failed"; }
  bool operator==(const AgentCommandRecord&) const = default;
};

// The ledger file: the identity it belongs to and its records, by command
// ID in byte order.
struct AgentCommandLedgerDisk {
  std::string Manager;
  std::string NodeID;
  std::map<std::string, AgentCommandRecord> Records;  // omitted when empty
};

}  // namespace korvo::agent

namespace korvo {

template <>
struct RecordTraits<agent::AgentCommandRecord> {
  using R = agent::AgentCommandRecord;
  static constexpr std::string_view kName = "agentCommandRecord";
  static constexpr auto kMembers = std::make_tuple(
      member("command_id", &R::CommandID),
      member("fingerprint", &R::Fingerprint),
      member("action", &R::Action),
      member("status", &R::Status),
      member("result", &R::Result, kOmitEmpty),
      member("session_id", &R::SessionID),
      member("updated_at", &R::UpdatedAt));
};

template <>
struct RecordTraits<agent::AgentCommandLedgerDisk> {
  using R = agent::AgentCommandLedgerDisk;
  static constexpr std::string_view kName = "agentCommandLedgerDisk";
  static constexpr auto kMembers = std::make_tuple(
      member("manager", &R::Manager),
      member("node_id", &R::NodeID),
      member("records", &R::Records, kOmitEmpty));
};

}  // namespace korvo

namespace korvo::agent {

enum class BeginOutcome {
  Execute,  // a new command: run it, then complete() it
  Wait,     // already running in this process: do nothing
  Answer,   // it has an outcome: send the record's status and result
};

// The result text of a command whose process ended while it ran.
inline constexpr std::string_view kCommandRestartedResult =
    "Agent restarted while this command was executing; target state is uncertain. Inspect the "
    "host before issuing a new command ID.";

// SHA-256 over node_id, NUL, instance_id, NUL, action, NUL and the payload
// bytes as received, in lower-case hex. ID, status, issuer and times are
// left out so a redelivery with new metadata still matches.
std::string commandFingerprint(const protocol::Command& command);

class AgentCommandLedger {
 public:
  static constexpr std::size_t kMaxRecords = 8192;
  // Terminal records older than this may be pruned.
  static constexpr Duration kRetention = std::chrono::hours(168);

  // An opened ledger is usable even when writing its file failed;
  // `saveError` then says so, and the caller decides whether that is fatal
  // (it is at agent start).
  struct Opened {
    std::shared_ptr<AgentCommandLedger> ledger;
    std::optional<Error> saveError;
  };

  // Loads the ledger at `path` for this Manager URL and node ID (a file of
  // another identity is renamed to path + ".orphaned-" + time stamp and an
  // empty ledger begins), prunes it and saves it. `sessionID` marks the
  // records this process starts; `clock` gives every time the ledger uses.
  static Result<Opened> open(const std::string& path, const std::string& manager,
                             const std::string& nodeID, const std::string& sessionID,
                             FileLayer& files = realFiles(),
                             std::function<Time()> clock = Time::now);

  AgentCommandLedger(const AgentCommandLedger&) = delete;
  AgentCommandLedger& operator=(const AgentCommandLedger&) = delete;

  // Decides what to do with a received command; Execute has already saved
  // a "running" record. Any error means the command must not be run.
  Result<std::pair<BeginOutcome, AgentCommandRecord>> begin(const protocol::Command& command);

  // Records the outcome ("succeeded" or "failed") of a command that begin()
  // told to execute. Repeating the same outcome succeeds without a write.
  Result<void> complete(const protocol::Command& command, std::string_view status,
                        std::string_view result);

  // The identity this object belongs to.
  // The identity this object belongs to; set at opening, never changed.
  const std::string& manager() const { return disk_.Manager; }
  const std::string& nodeID() const { return disk_.NodeID; }

  // Fences this object off its file for good: every later save fails
  // without touching the file, so tasks that still hold it after the agent
  // took another identity cannot write the old identity back. Waits for a
  // save in progress.
  void retire();

  // A copy of all records, by command ID.
  std::map<std::string, AgentCommandRecord> records() const;

 private:
  AgentCommandLedger(std::string path, std::string manager, std::string nodeID,
                     std::string sessionID, FileLayer& files, std::function<Time()> clock);

  void pruneLocked(const Time& now);
  Result<void> saveLocked();

  const std::string path_;
  const std::string sessionID_;
  FileLayer& files_;
  const std::function<Time()> clock_;

  mutable std::mutex mu_;  // guards everything below, file writes included
  bool retired_ = false;
  AgentCommandLedgerDisk disk_;
  std::string saveBuffer_;  // the file's text is built here
};

inline Result<AgentCommandLedger::Opened> openAgentCommandLedger(
    const std::string& path, const std::string& manager, const std::string& nodeID,
    const std::string& sessionID, FileLayer& files = realFiles(),
    std::function<Time()> clock = Time::now) {
  return AgentCommandLedger::open(path, manager, nodeID, sessionID, files, std::move(clock));
}

}  // namespace korvo::agent
