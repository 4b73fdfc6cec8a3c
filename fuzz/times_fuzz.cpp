// Times and durations from outside: what parses formats and parses back to
// the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/times.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = korvo::parseRFC3339(text)) {
    auto again = korvo::parseRFC3339(korvo::formatRFC3339(*t));
    if (!again || !(*again == *t)) std::abort();
  }
  if (auto d = korvo::parseDuration(text)) {
    auto again = korvo::parseDuration(korvo::formatDuration(*d));
    if (!again || *again != *d) std::abort();
  }
  return 0;
}
