#include "agent/control/locked_writer.h"

#include "protocol/events.h"

namespace korvo::agent {

LockedWriter::LockedWriter(std::shared_ptr<transport::BlockingWebSocket> conn,
                           std::shared_ptr<AgentEventJournal> journal)
    : conn_(std::move(conn)), journal_(std::move(journal)) {}

Result<void> LockedWriter::write(const Context& ctx, const JsonFields& message) {
  std::string bytes = encodeFields(message);
  std::lock_guard lock(mu_);
  return writeLocked(ctx, std::move(bytes));
}

net::Task<Result<void>> LockedWriter::writeFromLoop(JsonFields message) {
  if (closed_) co_return fail("websocket: close sent");
  co_return co_await conn_->writeFromLoop(encodeFields(message), false, kWriteLimit);
}

Result<void> LockedWriter::writeEvent(const Context& ctx, const JsonFields& body) {
  std::lock_guard lock(mu_);
  std::string bytes;
  if (journal_) {
    auto stored = journal_->enqueue(body);
    if (!stored) return fail(stored.error());
    bytes = std::move(*stored);
  } else {
    auto id = protocol::newEventID();
    if (!id) return fail(id.error());
    JsonFields event = body;
    event["event_id"] = jsonString(*id);
    event["sequence"] = std::to_string(++sequence_);
    bytes = encodeFields(event);
  }
  return writeLocked(ctx, std::move(bytes));
}

Result<void> LockedWriter::replayEvents(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (!journal_) return {};
  for (std::string& event : journal_->pending()) {
    if (auto w = writeLocked(ctx, std::move(event)); !w) return w;
  }
  return {};
}

void LockedWriter::closeConnection() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  conn_->close(1000, "", std::chrono::seconds(2));
}

Result<void> LockedWriter::writeLocked(const Context& ctx, std::string bytes) {
  if (closed_) return fail("websocket: close sent");
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(kWriteLimit);
  if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
  return conn_->write(ctx, std::move(bytes), false, deadline);
}

}  // namespace korvo::agent
