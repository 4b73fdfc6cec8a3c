// The session's writer: one mutex held for the whole of every write and of
// the replay, so that writes never interleave and the order of sequence
// numbers on the wire is the order in which events were stored. Lock
// order: the writer's mutex, then the journal's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "agent/control/control_writer.h"
#include "agent/control/journal.h"
#include "transport/blocking_websocket.h"

namespace korvo::agent {

class LockedWriter final : public ControlWriter {
 public:
  static constexpr Duration kWriteLimit = std::chrono::seconds(5);

  // `journal` may be empty: events are then numbered here and not stored.
  LockedWriter(std::shared_ptr<transport::BlockingWebSocket> conn,
               std::shared_ptr<AgentEventJournal> journal);

  Result<void> write(const Context& ctx, const JsonFields& message) override;
  Result<void> writeEvent(const Context& ctx, const JsonFields& body) override;
  // Goes straight to the connection's write queue, which keeps writes
  // whole and in order; plain messages have no sequence that the mutex
  // would have to keep in order, and the loop must never wait for it.
  net::Task<Result<void>> writeFromLoop(JsonFields message) override;
  // Writes every pending event of the journal in stored order; stops at
  // the first failure.
  Result<void> replayEvents(const Context& ctx);
  // Closes the connection normally; later writes fail at once.
  void closeConnection();

  bool hasJournal() const { return journal_ != nullptr; }

 private:
  Result<void> writeLocked(const Context& ctx, std::string bytes);

  std::mutex mu_;
  std::shared_ptr<transport::BlockingWebSocket> conn_;
  std::shared_ptr<AgentEventJournal> journal_;
  std::uint64_t sequence_ = 0;
  std::atomic<bool> closed_ = false;
};

}  // namespace korvo::agent
