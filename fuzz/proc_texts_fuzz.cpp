// The /proc and /sys texts the telemetry reads, on any bytes.
#include <cstdint>
#include <string_view>

#include "agent/control/telemetry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)korvo::agent::parseCPUStat(text);
  (void)korvo::agent::parseMemoryInfo(text);
  (void)korvo::agent::firstFloat(text);
  (void)korvo::agent::thermalZoneCelsius(text);
  return 0;
}
