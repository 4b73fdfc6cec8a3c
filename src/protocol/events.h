// Durable events: the message types that are journalled by the agent and
// kept in a relay's outbox until the Manager acknowledges them by
// `event_id`, and the shape an event ID must have to be trusted as a key.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo::protocol {

// Exactly "instance.observation", "command.accepted" and "command.result".
bool isDurableEventType(std::string_view type);

// 8 to 128 characters, each an ASCII letter, digit, '-' or '_'. An ID of
// any other shape is replaced by a relay and never matched by an
// acknowledgement there.
bool isWellFormedEventID(std::string_view id);

// "evt_" and a random version-4 UUID in lower case: 40 characters.
Result<std::string> newEventID();

}  // namespace korvo::protocol
