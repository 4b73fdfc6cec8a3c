// The agent's durable event journal: the outbox of "command.accepted",
// "command.result" and "instance.observation". Every event is numbered and
// written to disk before it is sent, resent at the start of every session,
// and removed only when the parent acknowledges its event ID. The journal
// belongs to one control identity (Manager URL and node ID); a file of
// another identity is set aside, never sent from.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/times.h"

namespace korvo::agent {

// "Agent durable event Journal is full"; the errors of a full journal wrap
// it, so callers recognise them with isError.
extern const Error kJournalFull;

class AgentEventJournal {
 public:
  static constexpr std::size_t kMaxPending = 4096;

  // An opened journal is usable even when writing its fresh file failed;
  // `saveError` then says so, and the caller decides whether that is fatal
  // (it is at agent start).
  struct Opened {
    std::shared_ptr<AgentEventJournal> journal;
    std::optional<Error> saveError;
  };

  // Loads the journal at `path` for this Manager URL and node ID, or starts
  // an empty one at sequence 1 when there is no file or the file belongs to
  // another identity (that file is renamed to path + ".orphaned-" + the
  // time from `clock`). Errors: unreadable or undecodable file, more than
  // kMaxPending stored events (wrapping kJournalFull), failure to set a
  // foreign file aside.
  static Result<Opened> open(const std::string& path, const std::string& manager,
                             const std::string& nodeID, FileLayer& files = realFiles(),
                             std::function<Time()> clock = Time::now);

  AgentEventJournal(const AgentEventJournal&) = delete;
  AgentEventJournal& operator=(const AgentEventJournal&) = delete;

  // Adds `event_id` and `sequence` to the body (replacing any given), stores
  // the encoded message and returns exactly the stored bytes, which are what
  // goes on the wire now and at every replay. On any failure nothing is
  // stored and the sequence is not used up.
  Result<std::string> enqueue(const JsonFields& body);

  // The same for several events that wait together, in order, with one
  // save for all of them: each result is that event's own (a full journal
  // refuses the ones beyond the limit), and a failed save fails every event
  // it carried, none of which is then stored or numbered.
  std::vector<Result<std::string>> enqueueAll(const std::vector<JsonFields>& bodies);

  // Removes every pending event whose `event_id` equals `eventID` byte for
  // byte. False when none matched (the file is then not rewritten); on a
  // failed save nothing is removed.
  Result<bool> acknowledge(std::string_view eventID);

  // The same for several acknowledgements that wait together, with one
  // save for all of them; on a failed save nothing is removed.
  Result<bool> acknowledgeAll(const std::vector<std::string>& eventIDs);

  // The identity this object belongs to.
  const std::string& manager() const { return manager_; }
  const std::string& nodeID() const { return nodeID_; }

  // Fences this object off its file for good: every later save fails
  // without touching the file, so tasks that still hold it after the agent
  // took another identity cannot write the old identity back. Waits for a
  // save in progress.
  void retire();

  // Copies of the pending events, oldest first.
  std::vector<std::string> pending() const;

  // How many events wait for their acknowledgement, and since when this
  // process has held the oldest of them (an event read from the file counts
  // from the opening). Read without the lock, so that a metrics scrape on
  // the event loop never waits for a save.
  struct Backlog {
    std::size_t events = 0;
    std::optional<std::chrono::steady_clock::time_point> oldestSince;
  };
  Backlog backlog() const;

 private:
  AgentEventJournal(std::string path, std::string manager, std::string nodeID, FileLayer& files);

  Result<void> saveLocked();
  void publishBacklogLocked();

  const std::string path_;
  FileLayer& files_;

  const std::string manager_;
  const std::string nodeID_;

  mutable std::mutex mu_;  // guards everything below, file writes included
  bool retired_ = false;
  std::uint64_t nextSequence_ = 1;
  std::vector<std::string> events_;  // encoded messages, oldest first
  std::vector<std::chrono::steady_clock::time_point> heldSince_;  // one per event
  std::string buffer_;               // the file's text while it is saved

  // The backlog as last published; the oldest event's time in ticks of the
  // steady clock, 0 when nothing is pending.
  std::atomic<std::size_t> backlogEvents_{0};
  std::atomic<std::int64_t> backlogOldest_{0};
};

inline Result<AgentEventJournal::Opened> openAgentEventJournal(
    const std::string& path, const std::string& manager, const std::string& nodeID,
    FileLayer& files = realFiles(), std::function<Time()> clock = Time::now) {
  return AgentEventJournal::open(path, manager, nodeID, files, std::move(clock));
}

}  // namespace korvo::agent
