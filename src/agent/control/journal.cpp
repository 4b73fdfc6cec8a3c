#include "agent/control/journal.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "agent/control/state.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "protocol/events.h"

namespace korvo::agent {

const Error kJournalFull = Error::sentinel("Agent durable event Journal is full");

namespace {

constexpr const char* kTempPattern = ".agent-outbox-*";

struct JournalDisk {
  std::string manager;
  std::string nodeID;
  std::uint64_t nextSequence = 0;
  std::vector<std::string> events;
};

// Events are kept as the exact text they were sent with, so a replay after
// a restart is byte for byte the first sending.
Result<std::string> rawEvent(const JsonNode& node) {
  if (node.raw.empty()) return fail("json: event without its text");
  return std::string(node.raw);
}

Result<JournalDisk> decodeJournal(std::string_view text) {
  auto doc = parseJson(text, kMaxStoredJsonDepth);
  if (!doc) return fail(doc.error());
  JournalDisk d;
  JsonObjectReader r(JsonNode{&*doc, text}, "agentEventJournalDisk");
  r.text("manager", d.manager);
  r.text("node_id", d.nodeID);
  r.uint64("next_sequence", d.nextSequence);
  r.list("events", d.events, rawEvent);
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return d;
}

// The event's `event_id` when the event is an object whose `event_id` is
// text; anything else can never match an acknowledgement.
std::optional<std::string> eventIDOf(std::string_view event) {
  auto member = rawMember(event, "event_id");
  if (!member || !*member) return std::nullopt;
  auto value = parseJson(**member);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

}  // namespace

AgentEventJournal::AgentEventJournal(std::string path, std::string manager, std::string nodeID,
                                     FileLayer& files)
    : path_(std::move(path)),
      files_(files),
      manager_(std::move(manager)),
      nodeID_(std::move(nodeID)) {}

Result<AgentEventJournal::Opened> AgentEventJournal::open(const std::string& path,
                                                          const std::string& manager,
                                                          const std::string& nodeID,
                                                          FileLayer& files,
                                                          std::function<Time()> clock) {
  std::shared_ptr<AgentEventJournal> journal(new AgentEventJournal(path, manager, nodeID, files));
  // Not yet shared with anyone; the lock only satisfies saveLocked's contract.
  std::lock_guard lock(journal->mu_);
  auto fresh = [&]() -> Opened {
    Opened opened{journal, std::nullopt};
    if (auto saved = journal->saveLocked(); !saved) opened.saveError = saved.error();
    return opened;
  };

  auto text = readFile(path);
  if (!text) {
    if (isNotFound(text.error())) return fresh();
    return fail(text.error());
  }
  auto disk = decodeJournal(*text);
  if (!disk) return fail(disk.error().wrap("decode Agent event Journal"));
  if (disk->manager != manager || disk->nodeID != nodeID) {
    if (auto moved = isolateAgentStateFile(path, "event Journal", clock()); !moved) {
      return fail(moved.error());
    }
    return fresh();
  }
  if (disk->events.size() > kMaxPending) {
    return fail(Error::wrapping(
        kJournalFull, kJournalFull.message() + ": " + std::to_string(disk->events.size()) +
                          " pending events exceeds limit " + std::to_string(kMaxPending)));
  }
  journal->nextSequence_ = disk->nextSequence == 0 ? 1 : disk->nextSequence;
  journal->events_ = std::move(disk->events);
  journal->heldSince_.assign(journal->events_.size(), std::chrono::steady_clock::now());
  journal->publishBacklogLocked();
  return Opened{journal, std::nullopt};
}

Result<std::string> AgentEventJournal::enqueue(const JsonFields& body) {
  auto stored = enqueueAll({body});
  return std::move(stored.front());
}

std::vector<Result<std::string>> AgentEventJournal::enqueueAll(
    const std::vector<JsonFields>& bodies) {
  std::vector<Result<std::string>> out;
  out.reserve(bodies.size());
  // Drawing the IDs needs no lock; an ID that ends up unused costs nothing.
  std::vector<Result<std::string>> eventIDs;
  eventIDs.reserve(bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) eventIDs.push_back(protocol::newEventID());

  std::lock_guard lock(mu_);
  const std::uint64_t firstSequence = nextSequence_;
  const std::size_t firstEvent = events_.size();
  std::vector<std::size_t> stored;  // indexes into `out` of the events appended
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (!eventIDs[i]) {
      out.push_back(fail(eventIDs[i].error()));
      continue;
    }
    if (events_.size() >= kMaxPending) {
      out.push_back(fail(Error::wrapping(
          kJournalFull,
          kJournalFull.message() + " (" + std::to_string(events_.size()) + " events)")));
      continue;
    }
    JsonFields message = bodies[i];
    message["event_id"] = jsonString(*eventIDs[i]);
    message["sequence"] = std::to_string(nextSequence_);
    std::string encoded = encodeFields(message);
    // Member values arrive already encoded; one bad value stored here would
    // make the whole file unreadable at the next start.
    if (auto valid = parseJson(encoded); !valid) {
      out.push_back(fail(valid.error().wrap("encode Agent durable event")));
      continue;
    }
    ++nextSequence_;
    events_.push_back(encoded);
    stored.push_back(out.size());
    out.push_back(std::move(encoded));
  }
  if (stored.empty()) return out;

  if (auto saved = saveLocked(); !saved) {
    nextSequence_ = firstSequence;
    events_.resize(firstEvent);
    for (std::size_t i : stored) out[i] = fail(saved.error());
    return out;
  }
  heldSince_.resize(events_.size(), std::chrono::steady_clock::now());
  publishBacklogLocked();
  return out;
}

Result<bool> AgentEventJournal::acknowledge(std::string_view eventID) {
  return acknowledgeAll({std::string(eventID)});
}

Result<bool> AgentEventJournal::acknowledgeAll(const std::vector<std::string>& eventIDs) {
  std::vector<std::string_view> ids;
  for (const auto& id : eventIDs) {
    if (!isSpaceText(id)) ids.push_back(id);
  }
  if (ids.empty()) return false;
  const auto acknowledged = [&](const std::string& event) {
    const auto id = eventIDOf(event);
    return id && std::find(ids.begin(), ids.end(), std::string_view(*id)) != ids.end();
  };

  std::lock_guard lock(mu_);
  std::vector<std::string> kept;
  std::vector<std::chrono::steady_clock::time_point> keptSince;
  kept.reserve(events_.size());
  keptSince.reserve(events_.size());
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (acknowledged(events_[i])) continue;
    kept.push_back(events_[i]);
    keptSince.push_back(heldSince_[i]);
  }
  if (kept.size() == events_.size()) return false;

  kept.swap(events_);
  if (auto saved = saveLocked(); !saved) {
    kept.swap(events_);
    return fail(saved.error());
  }
  heldSince_.swap(keptSince);
  publishBacklogLocked();
  return true;
}

std::vector<std::string> AgentEventJournal::pending() const {
  std::lock_guard lock(mu_);
  return events_;
}

AgentEventJournal::Backlog AgentEventJournal::backlog() const {
  Backlog b;
  b.events = backlogEvents_.load(std::memory_order_relaxed);
  const std::int64_t oldest = backlogOldest_.load(std::memory_order_relaxed);
  if (b.events > 0 && oldest != 0) {
    b.oldestSince = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(oldest));
  }
  return b;
}

void AgentEventJournal::publishBacklogLocked() {
  backlogOldest_.store(heldSince_.empty() ? 0 : heldSince_.front().time_since_epoch().count(),
                       std::memory_order_relaxed);
  backlogEvents_.store(events_.size(), std::memory_order_relaxed);
}

void AgentEventJournal::retire() {
  std::lock_guard lock(mu_);
  retired_ = true;
}

Result<void> AgentEventJournal::saveLocked() {
  if (retired_) return fail("Agent event Journal of node " + nodeID_ + " was replaced");
  // The document is rebuilt in one buffer kept across saves: with thousands
  // of pending events a fresh allocation (and its page faults) per save
  // would cost as much as the write itself.
  buffer_.clear();
  buffer_ += "{\"manager\":";
  appendJsonString(buffer_, manager_);
  buffer_ += ",\"node_id\":";
  appendJsonString(buffer_, nodeID_);
  buffer_ += ",\"next_sequence\":";
  buffer_ += std::to_string(nextSequence_);
  if (!events_.empty()) {
    buffer_ += ",\"events\":[";
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (i > 0) buffer_ += ',';
      buffer_ += events_[i];
    }
    buffer_ += ']';
  }
  buffer_ += '}';
  return saveAgentJSONFile(path_, buffer_, kTempPattern, files_);
}

}  // namespace korvo::agent
