#include "agent/control/telemetry.h"

#include <charconv>
#include <map>
#include <system_error>
#include <vector>

#include "base/strings.h"

namespace korvo::agent {
namespace {

bool isFieldSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The white-space separated fields of a line of a /proc text.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isFieldSpace(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !isFieldSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Plain decimal digits only: a sign makes the field malformed.
std::optional<std::uint64_t> parseUnsigned(std::string_view s) {
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Decimal with an optional "+" or "-".
std::optional<std::int64_t> parseSigned(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Decimal with an optional sign; every byte must belong to the number.
std::optional<double> parseFloat(std::string_view s) {
  bool negative = false;
  if (s.starts_with('+') || s.starts_with('-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.starts_with('+') || s.starts_with('-')) return std::nullopt;
  }
  double v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return negative ? -v : v;
}

// Kernel counters are trusted to fit; should a corrupt file overflow them,
// the arithmetic wraps rather than being undefined.
std::int64_t wrapMul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
std::int64_t wrapAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapSub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

}  // namespace

CPUCounters parseCPUStat(std::string_view text) {
  for (std::string_view line : splitLines(text)) {
    const auto f = fields(line);
    // "cpu" alone is the sum over all processors; "cpu0", "cpu1", ... are not.
    if (f.size() < 5 || f[0] != "cpu") continue;
    CPUCounters c;
    std::vector<std::uint64_t> nums;
    nums.reserve(f.size() - 1);
    for (std::size_t i = 1; i < f.size(); ++i) {
      const auto v = parseUnsigned(f[i]);
      if (!v) return {};
      nums.push_back(*v);
      c.total += *v;
    }
    // Time spent waiting for I/O counts as idle: the processor was free.
    c.idle = nums[3] + (nums.size() >= 5 ? nums[4] : 0);
    return c;
  }
  return {};
}

MemoryUsage parseMemoryInfo(std::string_view text) {
  std::map<std::string_view, std::int64_t> kib;
  for (std::string_view line : splitLines(text)) {
    const auto f = fields(line);
    if (f.size() < 2) continue;
    const auto v = parseSigned(f[1]);
    if (!v) continue;
    std::string_view key = f[0];
    if (key.ends_with(':')) key.remove_suffix(1);
    kib[key] = wrapMul(*v, 1024);
  }
  const auto get = [&](std::string_view key) -> std::int64_t {
    const auto it = kib.find(key);
    return it == kib.end() ? 0 : it->second;
  };
  MemoryUsage m;
  m.total = get("MemTotal");
  std::int64_t available = get("MemAvailable");
  // Kernels before 3.14 have no MemAvailable; approximate it by what is
  // free or only holds reclaimable caches.
  if (available == 0) available = wrapAdd(wrapAdd(get("MemFree"), get("Buffers")), get("Cached"));
  m.used = available < m.total ? wrapSub(m.total, available) : 0;
  return m;
}

double firstFloat(std::string_view text) {
  const auto f = fields(text);
  if (f.empty()) return 0;
  return parseFloat(f[0]).value_or(0);
}

std::optional<double> thermalZoneCelsius(std::string_view text) {
  auto v = parseFloat(trimSpace(text));
  if (!v) return std::nullopt;
  // Drivers report thousandths of a degree; a few report whole degrees.
  if (*v > 1000) *v /= 1000;
  // Anything a running machine cannot show is a broken sensor.
  if (*v >= -40 && *v <= 200) return v;
  return std::nullopt;
}

TelemetryCollector::TelemetryCollector(TelemetrySources sources, Clock clock)
    : sources_(std::move(sources)), clock_(std::move(clock)) {}

protocol::NodeTelemetry TelemetryCollector::collect() {
  // Reading /proc and statvfs can stall on a sick host; another session's
  // heartbeat must not wait behind it.
  const PlatformReading r = readPlatformTelemetry(sources_);

  protocol::NodeTelemetry t;
  {
    std::lock_guard lock(mu_);
    // Counters that went backwards or did not move (a reset, a bad read)
    // give no usable interval, so the report is 0 rather than a guess.
    if (hasCPU_ && r.CPU.total > previous_.total && r.CPU.idle >= previous_.idle) {
      const std::uint64_t totalDiff = r.CPU.total - previous_.total;
      const std::uint64_t idleDiff = r.CPU.idle - previous_.idle;
      if (idleDiff < totalDiff) {
        t.CPUPercent =
            100.0 * static_cast<double>(totalDiff - idleDiff) / static_cast<double>(totalDiff);
      }
    }
    // A failed read (total 0) keeps the last good sample, so the next
    // collection still measures against real counters.
    if (r.CPU.total > 0) {
      previous_ = r.CPU;
      hasCPU_ = true;
    }
  }
  t.MemoryUsedBytes = r.MemoryUsedBytes;
  t.MemoryTotalBytes = r.MemoryTotalBytes;
  t.DiskUsedBytes = r.DiskUsedBytes;
  t.DiskTotalBytes = r.DiskTotalBytes;
  t.Load1 = r.Load1;
  t.UptimeSeconds = r.UptimeSeconds;
  t.TemperatureC = r.TemperatureC;
  t.CollectedAt = clock_();
  return t;
}

}  // namespace korvo::agent
