// Host telemetry for heartbeats: CPU use, memory, disk, load, uptime and
// temperature, read from /proc, /sys and the root file system's statistics.
// Nothing here fails: a source that cannot be read or parsed contributes
// zeros (or no temperature) and the others are still reported.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/times.h"
#include "protocol/records.h"

namespace korvo::agent {

// Jiffy counters of the aggregate "cpu" line of /proc/stat.
struct CPUCounters {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;

  bool operator==(const CPUCounters&) const = default;
};

struct MemoryUsage {
  std::int64_t used = 0;   // bytes
  std::int64_t total = 0;  // bytes

  bool operator==(const MemoryUsage&) const = default;
};

// One pass over the system sources, before the CPU counters are turned into
// a percentage against the previous pass.
struct PlatformReading {
  CPUCounters CPU;
  std::int64_t MemoryUsedBytes = 0;
  std::int64_t MemoryTotalBytes = 0;
  std::int64_t DiskUsedBytes = 0;
  std::int64_t DiskTotalBytes = 0;
  double Load1 = 0;
  std::int64_t UptimeSeconds = 0;
  std::optional<double> TemperatureC;
};

// Where the system sources are found. Tests point `root` at a fixture tree
// holding proc/ and sys/ and `diskPath` at any directory.
struct TelemetrySources {
  std::string root = "/";      // proc/stat, proc/meminfo, ... are read under it
  std::string diskPath = "/";  // the file system whose usage is reported
};

// The text of /proc/stat -> counters of the aggregate line; zeros when the
// line is missing or holds a field that is not an unsigned number.
CPUCounters parseCPUStat(std::string_view text);
// The text of /proc/meminfo (kibibytes) -> used and total bytes.
MemoryUsage parseMemoryInfo(std::string_view text);
// The first white-space separated field as a number; 0 when there is none
// or it does not parse.
double firstFloat(std::string_view text);
// What the text of a thermal zone's temp file says in degrees Celsius, or
// nothing when it is not a number or not a plausible temperature.
std::optional<double> thermalZoneCelsius(std::string_view text);
// The first thermal zone, in ascending byte order of its path, whose value
// is a plausible temperature in degrees Celsius.
std::optional<double> readTemperature(const std::string& root = "/");
PlatformReading readPlatformTelemetry(const TelemetrySources& sources = {});

// One per process and shared by all sessions, so that CPU use is measured
// between two collections even across a reconnect. Thread-safe.
class TelemetryCollector {
 public:
  using Clock = std::function<Time()>;

  explicit TelemetryCollector(TelemetrySources sources = {}, Clock clock = &Time::now);

  protocol::NodeTelemetry collect();

 private:
  const TelemetrySources sources_;
  const Clock clock_;

  std::mutex mu_;  // guards previous_ and hasCPU_; never held while reading the system
  CPUCounters previous_;
  bool hasCPU_ = false;
};

}  // namespace korvo::agent
