// What the relay reads from the control messages it carries: the type and
// event ID of every message, a new event ID for a durable event that lacks
// a usable one, and the key under which a desired-state message is cached.
// The only member the relay ever writes into a message is `event_id`.
#pragma once

#include <cstddef>
#include <functional>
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
RelayEvent ensureRelayEvent(std::string message,
                            const std::function<Result<std::string>()>& newID);
RelayEvent ensureRelayEvent(std::string message);

// The cache key and type of a desired-state message; nothing when it does
// not decode. An empty key: the message is never cached.
struct DesiredKey {
  std::string key;
  std::string type;
};
std::optional<DesiredKey> desiredCacheKey(std::string_view message);

// The cache that `messages` (in arrival order) leave: messages without a
// key dropped, a later message replacing earlier ones of its key, a
// snapshot replacing earlier snapshots and instance messages, at most the
// newest kRelayQueueLimit entries.
std::vector<std::string> compactDesiredMessages(const std::vector<std::string>& messages);

}  // namespace korvo::relay
