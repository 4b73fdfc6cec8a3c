#include "protocol/events.h"

#include "base/encoding.h"
#include "protocol/message_types.h"

namespace korvo::protocol {

bool isDurableEventType(std::string_view type) {
  return type == kTypeInstanceObservation || type == kTypeCommandAccepted ||
         type == kTypeCommandResult;
}

bool isWellFormedEventID(std::string_view id) {
  if (id.size() < 8 || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> newEventID() {
  auto uuid = newUUID();
  if (!uuid) return fail(uuid.error());
  return "evt_" + *uuid;
}

}  // namespace korvo::protocol
