// The Linux sources of host telemetry. Each source is read on its own so
// that one missing file (a container without /sys/class/thermal, a proc
// mounted without meminfo) costs only its own values.
#include <glob.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "agent/control/telemetry.h"
#include "base/files.h"

namespace korvo::agent {
namespace {

std::string underRoot(const std::string& root, std::string_view rel) {
  std::string p = root;
  if (p.empty() || p.back() != '/') p += '/';
  p += rel;
  return p;
}

// The root is a literal directory; its own *, ? or [ must not act as
// wildcards.
std::string globEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> thermalZoneFiles(const std::string& root) {
  const std::string pattern =
      globEscape(underRoot(root, "")) + "sys/class/thermal/thermal_zone*/temp";
  glob_t g{};
  std::vector<std::string> paths;
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) paths.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  // Byte order, not the locale's collation or numeric order: the choice of
  // zone must not depend on the environment the agent was started in.
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::int64_t wholeSeconds(double seconds) {
  // Out-of-range or NaN uptimes would make the conversion undefined.
  if (!(seconds > -9.2e18 && seconds < 9.2e18)) return 0;
  return static_cast<std::int64_t>(std::trunc(seconds));
}

}  // namespace

std::optional<double> readTemperature(const std::string& root) {
  for (const std::string& path : thermalZoneFiles(root)) {
    const auto text = readFile(path);
    if (!text) continue;
    if (auto c = thermalZoneCelsius(*text)) return c;
  }
  return std::nullopt;
}

PlatformReading readPlatformTelemetry(const TelemetrySources& sources) {
  PlatformReading r;
  if (auto text = readFile(underRoot(sources.root, "proc/stat"))) {
    r.CPU = parseCPUStat(*text);
  }
  if (auto text = readFile(underRoot(sources.root, "proc/meminfo"))) {
    const MemoryUsage m = parseMemoryInfo(*text);
    r.MemoryUsedBytes = m.used;
    r.MemoryTotalBytes = m.total;
  }
  if (auto text = readFile(underRoot(sources.root, "proc/loadavg"))) {
    r.Load1 = firstFloat(*text);
  }
  if (auto text = readFile(underRoot(sources.root, "proc/uptime"))) {
    r.UptimeSeconds = wholeSeconds(firstFloat(*text));
  }
  struct statvfs st {};
  if (::statvfs(sources.diskPath.c_str(), &st) == 0) {
    // f_blocks and f_bavail count fragments; f_bsize is only the preferred
    // I/O size, so it is the fallback for file systems that leave f_frsize 0.
    const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    const std::uint64_t total = static_cast<std::uint64_t>(st.f_blocks) * unit;
    const std::uint64_t available = static_cast<std::uint64_t>(st.f_bavail) * unit;
    r.DiskTotalBytes = static_cast<std::int64_t>(total);
    r.DiskUsedBytes = available < total ? static_cast<std::int64_t>(total - available) : 0;
  }
  r.TemperatureC = readTemperature(sources.root);
  return r;
}

}  // namespace korvo::agent
