// Wall-clock times and durations in the forms this system writes: RFC 3339
// in UTC with trimmed nanoseconds, the compact duration form (1.5s, 2m0s),
// and the duration texts accepted by flags.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo {

using Duration = std::chrono::nanoseconds;

// A point in time with nanosecond precision over the whole range of years
// 1 to 9999. The default value is the zero time, 0001-01-01T00:00:00Z,
// which the protocol uses for "never set".
class Time {
 public:
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  constexpr Time() = default;
  static constexpr Time fromUnix(std::int64_t seconds, std::int64_t nanos) {
    Time t;
    t.sec_ = seconds + nanos / 1'000'000'000;
    t.nsec_ = nanos % 1'000'000'000;
    if (t.nsec_ < 0) {
      t.nsec_ += 1'000'000'000;
      t.sec_ -= 1;
    }
    return t;
  }
  static Time fromSystem(std::chrono::system_clock::time_point tp);
  static Time now();

  constexpr bool isZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  constexpr std::int64_t unixSeconds() const { return sec_; }
  constexpr std::int64_t nanos() const { return nsec_; }

  Time add(Duration d) const { return fromUnix(sec_, nsec_ + d.count()); }
  // The difference this - other, saturating at the limits of Duration.
  Duration sub(const Time& other) const;
  std::chrono::system_clock::time_point toSystem() const;

  constexpr auto operator<=>(const Time&) const = default;

 private:
  std::int64_t sec_ = kZeroUnixSeconds;
  std::int64_t nsec_ = 0;
};

// 2024-01-31T23:59:59.5Z: UTC, fraction to nanoseconds, trailing zeros cut.
std::string formatRFC3339(const Time& t);
// 2024-01-31T23:59:59Z: UTC, whole seconds.
std::string formatWholeSeconds(const Time& t);
// 20240131T235959.000000000Z: the suffix of files set aside.
std::string formatCompactNanos(const Time& t);
// 2024-01-31T23:59:59.123+08:00: local time with milliseconds (logs).
std::string formatLocalMillis(const Time& t);
// Any RFC 3339 time, with or without fraction, "Z" or a numeric offset.
Result<Time> parseRFC3339(std::string_view text);

// Duration texts: "1m30s", "-1.5h", "300ms", "0"; units ns, us, µs, ms, s,
// m, h. A value outside the range of Duration is an error.
Result<Duration> parseDuration(std::string_view text);
// The compact form: "1.5s", "2m0s", "500ms", "0s", "1h1m1s", "2.5µs".
std::string formatDuration(Duration d);

}  // namespace korvo
