#include "base/times.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace korvo {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
__extension__ typedef __int128 Int128;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

constexpr Civil civilFromUnix(std::int64_t secs) {
  std::int64_t days = secs / kSecondsPerDay;
  std::int64_t rem = secs % kSecondsPerDay;
  if (rem < 0) {
    rem += kSecondsPerDay;
    days -= 1;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return Civil{y, m, d, static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem % 3600 / 60), static_cast<unsigned>(rem % 60)};
}

std::string dateTime(const Civil& c, const char* dateSep, const char* timeSep,
                     const char* between) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld%s%02u%s%02u%s%02u%s%02u%s%02u",
                static_cast<long long>(c.year), dateSep, c.month, dateSep, c.day, between,
                c.hour, timeSep, c.minute, timeSep, c.second);
  return buf;
}

std::string trimmedFraction(std::int64_t nanos) {
  if (nanos == 0) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  return s;
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::fromSystem(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  return fromUnix(0, ns.count());
}

Time Time::now() { return fromSystem(std::chrono::system_clock::now()); }

Duration Time::sub(const Time& other) const {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const Int128 diff = static_cast<Int128>(sec_ - other.sec_) * 1'000'000'000 +
                        (nsec_ - other.nsec_);
  if (diff > kMax) return Duration(kMax);
  if (diff < kMin) return Duration(kMin);
  return Duration(static_cast<std::int64_t>(diff));
}

std::chrono::system_clock::time_point Time::toSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(sub(Time::fromUnix(0, 0))));
}

std::string formatRFC3339(const Time& t) {
  return dateTime(civilFromUnix(t.unixSeconds()), "-", ":", "T") + trimmedFraction(t.nanos()) +
         "Z";
}

std::string formatWholeSeconds(const Time& t) {
  return dateTime(civilFromUnix(t.unixSeconds()), "-", ":", "T") + "Z";
}

std::string formatCompactNanos(const Time& t) {
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(t.nanos()));
  return dateTime(civilFromUnix(t.unixSeconds()), "", "", "T") + frac + "Z";
}

std::string formatLocalMillis(const Time& t) {
  const std::time_t secs = static_cast<std::time_t>(t.unixSeconds());
  std::tm local{};
  localtime_r(&secs, &local);
  const long offset = local.tm_gmtoff;
  const Civil c = civilFromUnix(t.unixSeconds() + offset);
  char ms[32];
  std::snprintf(ms, sizeof ms, ".%03lld", static_cast<long long>(t.nanos() / 1'000'000));
  std::string out = dateTime(c, "-", ":", "T") + ms;
  if (offset == 0) return out + "Z";
  const long mins = (offset < 0 ? -offset : offset) / 60;
  char zone[40];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', mins / 60, mins % 60);
  return out + zone;
}

Result<Time> parseRFC3339(std::string_view s) {
  const auto bad = [&] { return fail("parse time \"" + std::string(s) + "\": not RFC 3339"); };
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return bad();
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad();
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  const std::int64_t secs = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 +
                            minute * 60 + second - offset;
  return Time::fromUnix(secs, nanos);
}

namespace {

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};
// Longest names first so "ms" is not read as "m".
constexpr Unit kUnits[] = {{"ns", 1},
                           {"us", 1'000},
                           {"\xC2\xB5s", 1'000},
                           {"\xCE\xBCs", 1'000},
                           {"ms", 1'000'000},
                           {"s", 1'000'000'000},
                           {"m", 60'000'000'000},
                           {"h", 3'600'000'000'000}};

}  // namespace

Result<Duration> parseDuration(std::string_view text) {
  const auto bad = [&] { return fail("time: invalid duration \"" + std::string(text) + "\""); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (whole > kLimit / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kLimit) overflow = true;
      ++i;
    }
    const bool hadWhole = i > 0;
    // Fraction digits as a numerator over a power of ten.
    std::uint64_t frac = 0;
    double scale = 1;
    bool hadFrac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      const std::size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (frac < (std::uint64_t{1} << 60) / 10) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      hadFrac = i > start;
    }
    if ((!hadWhole && !hadFrac) || overflow) return bad();
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (s.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return bad();
    s.remove_prefix(unit->name.size());
    if (whole > kLimit / unit->nanos) return bad();
    std::uint64_t v = whole * unit->nanos;
    if (frac > 0) v += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                                  (static_cast<double>(unit->nanos) / scale));
    total += v;
    if (v > kLimit || total > kLimit) return bad();
  }
  if (!negative && total > kLimit - 1) return bad();
  return Duration(negative ? -static_cast<std::int64_t>(total - 1) - 1
                           : static_cast<std::int64_t>(total));
}

namespace {

// Writes v / 10^prec with trailing zeros of the fraction (and a bare ".")
// dropped, into the end of buf; returns the new start.
std::size_t fmtFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const unsigned digit = static_cast<unsigned>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t fmtInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string formatDuration(Duration d) {
  char buf[40];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  std::uint64_t u = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  if (u < 1'000'000'000) {
    int prec = 0;
    w -= 1;
    buf[w] = 's';
    w -= 1;
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      w -= 1;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace korvo
