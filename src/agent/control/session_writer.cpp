#include "agent/control/session_writer.h"

#include <boost/asio/co_spawn.hpp>
#include <future>

#include "protocol/events.h"

namespace korvo::agent {

namespace asio = net::asio;

namespace {

// Events stored with one save at most; more wait for the next one.
constexpr std::size_t kMaxBatch = 512;

Error closedError() { return Error("websocket: close sent"); }

}  // namespace

SessionWriter::SessionWriter(std::shared_ptr<transport::WebSocket> socket,
                             std::shared_ptr<AgentEventJournal> journal, TaskPool& saves)
    : socket_(std::move(socket)),
      journal_(std::move(journal)),
      saves_(saves),
      loop_(socket_->executor()),
      writeWake_(loop_),
      storeWake_(loop_),
      ended_(loop_),
      watchdog_(loop_) {}

std::shared_ptr<SessionWriter> SessionWriter::start(std::shared_ptr<transport::WebSocket> socket,
                                                    std::shared_ptr<AgentEventJournal> journal,
                                                    TaskPool& saves) {
  auto writer = std::make_shared<SessionWriter>(std::move(socket), std::move(journal), saves);
  // Both coroutines hold the writer until close() ends them.
  writer->running_ = 2;
  asio::co_spawn(writer->loop_, writeLoop(writer), net::logFailure("control writer"));
  asio::co_spawn(writer->loop_, storeLoop(writer), net::logFailure("control event store"));
  return writer;
}

void SessionWriter::submit(JsonFields message, bool durable, Done done) {
  if (durable && journal_) {
    if (closed_) {
      std::vector<Event> late;
      late.push_back(Event{std::move(message), std::move(done)});
      storeOnly(std::move(late));
      return;
    }
    events_.push_back(Event{std::move(message), std::move(done)});
    wakeStorer();
    return;
  }
  if (closed_) {
    if (done) done(fail(closedError()));
    return;
  }
  if (durable) {
    // Without a journal the writer numbers the events itself.
    auto id = protocol::newEventID();
    if (!id) {
      done(fail(id.error()));
      return;
    }
    message["event_id"] = jsonString(*id);
    message["sequence"] = std::to_string(++sequence_);
  }
  queue(Outgoing{encodeFields(message), std::move(done)});
}

void SessionWriter::queue(Outgoing out) {
  queuedBytes_ += out.bytes.size();
  writes_.push_back(std::move(out));
  wakeWriter();
}

template <typename Submit>
net::Task<Result<void>> SessionWriter::awaitDone(Submit submitWith) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result<void>)>(
      [submitWith = std::move(submitWith)](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler);
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        // Resumed by a post, never from inside the writer's own frame.
        submitWith([executor, waiting](Result<void> result) {
          asio::post(executor, [waiting, result = std::move(result)]() mutable {
            std::move (*waiting)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

net::Task<Result<void>> SessionWriter::writeFromLoop(JsonFields message) {
  // While the queue holds little, a plain message is handed over without
  // waiting for its turn: the caller goes on at once, and what callers hand
  // over in one turn of the loop leaves in one gathered write (a tunnel
  // echoing a burst would otherwise cost a turn and a write each). Beyond
  // that the caller waits until its message is written: the queue's
  // back-pressure. A failed write ends the session either way.
  if (!closed_ && !writeFailed_ && queuedBytes_ < kHandOverBytes) {
    submit(std::move(message), false, {});
    co_return Result<void>{};
  }
  // Named before it is awaited: g++ 12 destroys temporaries of an awaited
  // expression twice.
  auto submitWith = [self = shared_from_this(), message = std::move(message)](Done done) mutable {
    self->submit(std::move(message), false, std::move(done));
  };
  co_return co_await awaitDone(std::move(submitWith));
}

net::Task<Result<void>> SessionWriter::writeEventFromLoop(JsonFields body) {
  return awaitDone([self = shared_from_this(), body = std::move(body)](Done done) mutable {
    self->submit(std::move(body), true, std::move(done));
  });
}

Result<void> SessionWriter::write(const Context& ctx, const JsonFields& message) {
  return waitOnThread(ctx, message, false);
}

Result<void> SessionWriter::writeEvent(const Context& ctx, const JsonFields& body) {
  return waitOnThread(ctx, body, true);
}

Result<void> SessionWriter::waitOnThread(const Context& ctx, JsonFields message, bool durable) {
  // The loop would wait for itself.
  if (std::this_thread::get_id() == loopThread_.load()) {
    return fail("control writer: blocking write on the event loop");
  }
  // An event of a task whose session has ended is still stored, so that
  // the next session's replay carries it.
  const auto ended = ctx.err();
  if (ended || closed_) {
    if (durable && journal_) {
      if (auto stored = journal_->enqueue(message); !stored) return fail(stored.error());
    }
    return fail(ended ? *ended : closedError());
  }
  auto promise = std::make_shared<std::promise<Result<void>>>();
  auto future = promise->get_future();
  asio::post(loop_, [self = shared_from_this(), message = std::move(message), durable,
                     promise]() mutable {
    self->submit(std::move(message), durable,
                 [promise](Result<void> result) { promise->set_value(std::move(result)); });
  });
  return future.get();
}

void SessionWriter::storeOnly(std::vector<Event> events) {
  saves_.start([journal = journal_, loop = loop_, events = std::move(events)]() mutable {
    std::vector<JsonFields> bodies;
    for (auto& e : events) bodies.push_back(std::move(e.body));
    auto stored = journal->enqueueAll(bodies);
    asio::post(loop, [events = std::move(events), stored = std::move(stored)] {
      for (std::size_t i = 0; i < events.size(); ++i) {
        events[i].done(stored[i] ? Result<void>(fail(closedError())) : fail(stored[i].error()));
      }
    });
  });
}

void SessionWriter::acknowledge(std::string eventID) {
  if (!journal_) return;
  acks_.push_back(std::move(eventID));
  wakeStorer();
}

net::Task<void> SessionWriter::storeLoop(std::shared_ptr<SessionWriter> self) {
  for (;;) {
    while (self->events_.empty() && self->acks_.empty() && !self->closed_) {
      self->storerWaiting_ = true;
      self->storeWake_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await self->storeWake_.async_wait(net::kNoThrow);
      self->storerWaiting_ = false;
    }
    if (!self->acks_.empty()) {
      std::vector<std::string> ids;
      ids.swap(self->acks_);
      const std::string first = ids.front();
      // Named before it is awaited: g++ 12 destroys temporaries of an
      // awaited expression twice.
      auto remove = [journal = self->journal_, ids = std::move(ids)] {
        return journal->acknowledgeAll(ids);
      };
      auto removed = co_await self->saves_.run(std::move(remove));
      if (!removed && self->ackFailed_) {
        self->ackFailed_(removed.error().wrap("acknowledge Agent event " + first));
      }
      continue;
    }
    if (self->events_.empty()) break;
    // Everything that gathered while the last save ran goes with one save.
    std::vector<Event> batch;
    std::vector<JsonFields> bodies;
    while (!self->events_.empty() && batch.size() < kMaxBatch) {
      bodies.push_back(std::move(self->events_.front().body));
      batch.push_back(Event{{}, std::move(self->events_.front().done)});
      self->events_.pop_front();
    }
    // Named before it is awaited: g++ 12 destroys temporaries of an
    // awaited expression twice.
    auto save = [journal = self->journal_, bodies = std::move(bodies)] {
      return journal->enqueueAll(bodies);
    };
    auto stored = co_await self->saves_.run(std::move(save));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!stored[i]) {
        batch[i].done(fail(stored[i].error()));
      } else if (self->closed_) {
        batch[i].done(fail(closedError()));
      } else {
        self->queue(Outgoing{std::move(*stored[i]), std::move(batch[i].done)});
      }
    }
  }
  if (--self->running_ == 0) self->ended_.cancel();
}

net::Task<void> SessionWriter::writeLoop(std::shared_ptr<SessionWriter> self) {
  self->loopThread_ = std::this_thread::get_id();
  for (;;) {
    while (self->writes_.empty() && !self->closed_) {
      self->writerWaiting_ = true;
      self->writeWake_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await self->writeWake_.async_wait(net::kNoThrow);
      self->writerWaiting_ = false;
    }
    if (self->closed_) break;
    Outgoing out = std::move(self->writes_.front());
    self->writes_.pop_front();
    self->queuedBytes_ -= out.bytes.size();
    // The last of what waits leaves at once; earlier ones gather with it.
    const auto send = self->writes_.empty() ? transport::WebSocket::Send::kNow
                                            : transport::WebSocket::Send::kWithThisTurn;
    auto written = co_await self->writeNow(std::move(out.bytes), send);
    // The connection is gone: later messages are not handed over as if
    // they could still leave.
    if (!written && !self->writeFailed_) self->writeFailed_ = written.error();
    if (out.done) out.done(std::move(written));
  }
  std::deque<Outgoing> left;
  left.swap(self->writes_);
  self->queuedBytes_ = 0;
  for (auto& out : left) {
    if (out.done) out.done(fail(closedError()));
  }
  // Named before they are awaited: g++ 12 destroys temporaries of an
  // awaited expression twice.
  auto socket = self->socket_;
  std::string reason;
  co_await transport::closeWithin(socket, 1000, std::move(reason), std::chrono::seconds(2));
  self->watchdog_.cancel();
  if (--self->running_ == 0) self->ended_.cancel();
}

namespace {
constexpr auto kWriteLimitSteady =
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(SessionWriter::kWriteLimit);
}  // namespace

net::Task<Result<void>> SessionWriter::writeNow(std::string bytes,
                                                transport::WebSocket::Send send) {
  writing_ = true;
  writeStarted_ = std::chrono::steady_clock::now();
  if (!watchArmed_) watchWrite(writeStarted_ + kWriteLimitSteady);
  auto written = co_await socket_->write(std::move(bytes), false, send);
  writing_ = false;
  if (!written && timedOut_) co_return fail("websocket write: i/o timeout");
  co_return written;
}

void SessionWriter::watchWrite(std::chrono::steady_clock::time_point due) {
  watchArmed_ = true;
  watchdog_.expires_at(due);
  watchdog_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    const auto self = weak.lock();
    if (!self) return;
    self->watchArmed_ = false;
    if (ec || !self->writing_) return;
    // A later write may be the one in progress: it gets its own limit.
    const auto limit = self->writeStarted_ + kWriteLimitSteady;
    if (std::chrono::steady_clock::now() < limit) {
      self->watchWrite(limit);
      return;
    }
    self->timedOut_ = true;
    self->socket_->abort();
  });
}

net::Task<Result<void>> SessionWriter::replayEvents() {
  if (!journal_) co_return Result<void>{};
  auto read = [journal = journal_] { return journal->pending(); };
  auto pending = co_await saves_.run(std::move(read));
  for (std::string& event : pending) {
    auto submitBytes = [self = shared_from_this(), bytes = std::move(event)](Done done) mutable {
      if (self->closed_) {
        done(fail(closedError()));
        return;
      }
      self->queue(Outgoing{std::move(bytes), std::move(done)});
    };
    auto written = co_await awaitDone(std::move(submitBytes));
    if (!written) co_return written;
  }
  co_return Result<void>{};
}

net::Task<void> SessionWriter::close() {
  if (!closed_.exchange(true)) {
    wakeWriter();
    wakeStorer();
  }
  while (running_ > 0) {
    ended_.expires_at(asio::steady_timer::time_point::max());
    (void)co_await ended_.async_wait(net::kNoThrow);
  }
}

void SessionWriter::wakeWriter() {
  if (writerWaiting_) writeWake_.cancel();
}

void SessionWriter::wakeStorer() {
  if (storerWaiting_) storeWake_.cancel();
}

}  // namespace korvo::agent
