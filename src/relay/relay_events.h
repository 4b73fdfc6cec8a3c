// What the relay reads from the control messages it carries: the type and
// event ID of every message, a new event ID for a durable event that lacks
// a usable one, and the key under which a desired-state message is cached.
// The only member the relay ever writes into a message is `event_id`.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvo::relay {

// Entries a node's outbox or desired cache holds at most.
inline constexpr std::size_t kRelayQueueLimit = 1024;

// `type` and `event_id` of a message; nothing when the message is not
// valid JSON or either member is neither text nor null.
struct RelayEventHeader {
  std::string type;
  std::string eventID;
};
std::optional<RelayEventHeader> decodeRelayEventHeader(std::string_view message);

// The message's well-formed `event_id`, or empty.
std::string relayEventID(std::string_view message);
// The same, only for an "event.ack".
std::string relayAcknowledgementID(std::string_view message);

struct RelayEvent {
  std::string message;  // as received, or rewritten with a new event ID
  std::string eventID;  // empty when not durable
  bool durable = false;
};
// A durable event keeps a well-formed event ID; otherwise it gets one from
// `newID` and is encoded again (members sorted by name, values compacted).
// Anything else passes unchanged and is not durable.
RelayEvent ensureRelayEvent(std::string message, const std::function<Result<std::string>()>& newID);
RelayEvent ensureRelayEvent(std::string message);

// The cache key and type of a desired-state message; nothing when it does
// not decode. An empty key: the message is never cached.
struct DesiredKey {
  std::string key;
  std::string type;
};
std::optional<DesiredKey> desiredCacheKey(std::string_view message);

// One message kept in a node's outbox or desired cache: its bytes, never
// changed once kept and shared by every copy of the queue, with what the
// relay reads of it parsed once when it entered. Copying a queue copies
// pointers; comparing entries compares their bytes.
class QueueEntry {
 public:
  QueueEntry() = default;
  std::string_view text() const { return item_ ? std::string_view(item_->text) : ""; }
  std::size_t size() const { return item_ ? item_->text.size() : 0; }
  bool operator==(const QueueEntry& other) const { return text() == other.text(); }

 protected:
  struct Item {
    std::string text;
    std::string eventID;   // outbox: the well-formed event ID, or empty
    std::string cacheKey;  // desired cache: the key, or empty
    std::string type;      // desired cache: the message's type
  };
  explicit QueueEntry(Item item) : item_(std::make_shared<const Item>(std::move(item))) {}
  const Item& item() const {
    static const Item kNone;
    return item_ ? *item_ : kNone;
  }

 private:
  std::shared_ptr<const Item> item_;
};

// An outbox entry: a durable event and its event ID.
class OutboxEntry : public QueueEntry {
 public:
  OutboxEntry() = default;
  // A message as stored (its ID read from it).
  static OutboxEntry fromText(std::string text);
  // A message whose well-formed ID the caller has read already.
  static OutboxEntry withID(std::string text, std::string eventID);
  const std::string& eventID() const { return item().eventID; }

 private:
  using QueueEntry::QueueEntry;
};

// A desired cache entry: a desired-state message, its cache key and type.
class DesiredEntry : public QueueEntry {
 public:
  DesiredEntry() = default;
  static DesiredEntry fromText(std::string text);
  static DesiredEntry withKey(std::string text, DesiredKey key);
  const std::string& cacheKey() const { return item().cacheKey; }
  const std::string& type() const { return item().type; }

 private:
  using QueueEntry::QueueEntry;
};

// The cache that `entries` (in arrival order) leave: entries without a
// key dropped, a later entry replacing earlier ones of its key, a snapshot
// replacing earlier snapshots and instance messages, at most the newest
// kRelayQueueLimit entries and, with `byteBudget`, at most that many bytes
// of the newest (the newest entry stays whatever its size). Works on the
// keys read when the entries were made; no message is decoded again.
std::vector<DesiredEntry> compactDesired(std::vector<DesiredEntry> entries,
                                         std::size_t byteBudget = 0);
// One entry added to a compact cache, as compactDesired of the cache and
// the entry would leave it; returns how many of the oldest entries the
// bounds pushed out.
std::size_t addDesired(std::vector<DesiredEntry>& cache, DesiredEntry entry,
                       std::size_t byteBudget = 0);
// compactDesired over message texts, decoded once each.
std::vector<std::string> compactDesiredMessages(const std::vector<std::string>& messages);

}  // namespace korvo::relay
