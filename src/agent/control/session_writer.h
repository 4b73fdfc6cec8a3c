// The session's writer: the only coroutine that writes to the control
// connection, fed by one queue. Durable events wait in a second queue for
// their turn on disk: whatever gathered there while the last save ran is
// numbered and stored with one save on the save pool, and only then joins
// the queue of writes, so that an event is on disk before its bytes go out
// and the order of sequence numbers on the wire is the order of storing.
// Plain messages do not wait for a save: heartbeats and tunnel traffic
// carry no sequence, and a slow disk must not hold them up. The parent's
// acknowledgements take the same turns on disk, ahead of the events that
// wait with them.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "agent/control/control_writer.h"
#include "agent/control/journal.h"
#include "agent/task_group.h"
#include "transport/websocket.h"

namespace korvo::agent {

class SessionWriter final : public ControlWriter,
                            public std::enable_shared_from_this<SessionWriter> {
 public:
  static constexpr Duration kWriteLimit = std::chrono::seconds(5);
  // Plain messages from the loop are handed over without waiting while the
  // queue holds less than this.
  static constexpr std::size_t kHandOverBytes = 1 << 20;
  // Called on the event loop once the message is written or has failed.
  using Done = std::function<void(Result<void>)>;

  // Starts the writer on the connection's executor. `journal` may be
  // empty: events are then numbered here and not stored. Saves run on
  // `saves`, which outlives the writer.
  static std::shared_ptr<SessionWriter> start(std::shared_ptr<transport::WebSocket> socket,
                                              std::shared_ptr<AgentEventJournal> journal,
                                              TaskPool& saves);

  // The entry point every message takes, on the event loop.
  void submit(JsonFields message, bool durable, Done done);

  Result<void> write(const Context& ctx, const JsonFields& message) override;
  Result<void> writeEvent(const Context& ctx, const JsonFields& body) override;
  net::Task<Result<void>> writeFromLoop(JsonFields message) override;
  net::Task<Result<void>> writeEventFromLoop(JsonFields body);

  // The parent's acknowledgement of a stored event, on the event loop. The
  // caller does not wait: acknowledgements that gather during a save are
  // removed from the journal together with the next one. A failure to save
  // goes to `failed` (set by the session, which ends).
  void acknowledge(std::string eventID);
  void onAcknowledgeFailed(std::function<void(Error)> failed) { ackFailed_ = std::move(failed); }

  // Writes every pending event of the journal in stored order, before
  // anything else is submitted; the first failure is returned.
  net::Task<Result<void>> replayEvents();

  // Stops taking messages: what waits to be written fails (events waiting
  // for the disk are still stored, for the next session's replay), the
  // connection is closed normally, and the writer's coroutines end.
  net::Task<void> close();

  bool hasJournal() const { return journal_ != nullptr; }

  SessionWriter(std::shared_ptr<transport::WebSocket> socket,
                std::shared_ptr<AgentEventJournal> journal, TaskPool& saves);

 private:
  struct Outgoing {
    std::string bytes;
    Done done;
  };
  struct Event {
    JsonFields body;
    Done done;
  };

  static net::Task<void> writeLoop(std::shared_ptr<SessionWriter> self);
  static net::Task<void> storeLoop(std::shared_ptr<SessionWriter> self);
  // Waits for the completion that `submitWith` hands to the writer.
  template <typename Submit>
  net::Task<Result<void>> awaitDone(Submit submitWith);
  // Waits on a thread for a submit posted to the loop.
  Result<void> waitOnThread(const Context& ctx, JsonFields message, bool durable);
  // Events that can no longer be written are still stored.
  void storeOnly(std::vector<Event> events);
  net::Task<Result<void>> writeNow(std::string bytes, transport::WebSocket::Send send);
  void queue(Outgoing out);
  // Arms the write limit's check for `due`.
  void watchWrite(std::chrono::steady_clock::time_point due);
  void wakeWriter();
  void wakeStorer();

  const std::shared_ptr<transport::WebSocket> socket_;
  const std::shared_ptr<AgentEventJournal> journal_;
  TaskPool& saves_;
  const net::asio::any_io_executor loop_;
  std::atomic<std::thread::id> loopThread_{};

  // Touched on the event loop only.
  std::deque<Outgoing> writes_;
  std::size_t queuedBytes_ = 0;  // of writes_
  std::optional<Error> writeFailed_;  // the first write that failed
  std::deque<Event> events_;
  std::vector<std::string> acks_;
  std::function<void(Error)> ackFailed_;
  net::asio::steady_timer writeWake_;
  net::asio::steady_timer storeWake_;
  net::asio::steady_timer ended_;  // cancelled as each coroutine ends
  // The write limit: one timer for the writer, armed as a write starts
  // when no check is due, instead of a timer set and cancelled for every
  // message.
  net::asio::steady_timer watchdog_;
  bool watchArmed_ = false;
  bool writing_ = false;
  bool timedOut_ = false;
  std::chrono::steady_clock::time_point writeStarted_;
  int running_ = 0;                // coroutines not yet ended
  bool writerWaiting_ = false;
  bool storerWaiting_ = false;
  std::uint64_t sequence_ = 0;
  // Also read by threads, which then store their events themselves.
  std::atomic<bool> closed_ = false;
};

}  // namespace korvo::agent
