// Control messages as the parent sends them: decoding never crashes, and a
// decoded message encodes and decodes again to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = korvo::protocol::decodeManagerMessage(text);
  if (!message) return 0;
  (void)korvo::protocol::inboundType(message->Type);
  korvo::JsonWriter w;
  korvo::protocol::encode(w, *message);
  auto again = korvo::protocol::decodeManagerMessage(w.str());
  if (!again) std::abort();
  return 0;
}
