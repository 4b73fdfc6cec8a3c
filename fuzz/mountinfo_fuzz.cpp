// The mount table reader that guards the purge, on any text.
#include <cstdint>
#include <string_view>

#include "agent/service/purge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto points = korvo::agent::parseMountPoints(text)) {
    for (const auto& p : *points) (void)korvo::agent::pathWithinRoot("/var/lib/korvo", p);
  }
  (void)korvo::agent::cleanPath(text);
  return 0;
}
