#include "base/times.h"

#include <gtest/gtest.h>

#include "support/vectors.h"

namespace korvo {
namespace {

std::string str(const boost::json::value& v) { return std::string(v.as_string()); }

TEST(TimesTest, FormatsMatchVectors) {
  const auto vec = test::loadVector("times.json");
  for (const auto& c : vec.at("cases").as_array()) {
    const Time t = Time::fromUnix(c.at("unix_seconds").to_number<std::int64_t>(),
                                  c.at("nanoseconds").to_number<std::int64_t>());
    EXPECT_EQ(formatRFC3339(t), str(c.at("rfc3339")));
    EXPECT_EQ(formatCompactNanos(t), str(c.at("orphan_suffix")));
    EXPECT_EQ(formatWholeSeconds(t), str(c.at("whole_seconds")));
    auto back = parseRFC3339(str(c.at("rfc3339")));
    ASSERT_TRUE(back.has_value()) << str(c.at("rfc3339"));
    EXPECT_EQ(*back, t);
  }
  EXPECT_TRUE(Time().isZero());
  EXPECT_EQ(formatRFC3339(Time()), "0001-01-01T00:00:00Z");
}

TEST(TimesTest, ParsesAnyRFC3339AndRejectsOthers) {
  const auto vec = test::loadVector("times.json");
  const Time expect = Time::fromUnix(1706745599, 500000000);
  for (const auto& in : vec.at("accepted_on_input").as_array()) {
    auto t = parseRFC3339(str(in));
    ASSERT_TRUE(t.has_value()) << str(in);
  }
  EXPECT_EQ(*parseRFC3339("2024-02-01T07:59:59.5+08:00"), expect);
  EXPECT_EQ(*parseRFC3339("2024-01-31T23:59:59.123456789-00:30"),
            Time::fromUnix(1706745599 + 1800, 123456789));
  for (const auto& in : vec.at("rejected_on_input").as_array()) {
    EXPECT_FALSE(parseRFC3339(str(in)).has_value()) << str(in);
  }
  EXPECT_FALSE(parseRFC3339("2023-02-29T00:00:00Z").has_value());
  EXPECT_FALSE(parseRFC3339("2024-01-31T24:00:00Z").has_value());
}

TEST(TimesTest, DurationsMatchVectors) {
  const auto vec = test::loadVector("durations.json");
  for (const auto& c : vec.at("parse").as_array()) {
    auto d = parseDuration(str(c.at("text")));
    ASSERT_TRUE(d.has_value()) << str(c.at("text"));
    EXPECT_EQ(d->count(), c.at("nanoseconds").to_number<std::int64_t>()) << str(c.at("text"));
  }
  for (const auto& in : vec.at("parse_rejected").as_array()) {
    EXPECT_FALSE(parseDuration(str(in)).has_value()) << str(in);
  }
  for (const auto& c : vec.at("format").as_array()) {
    EXPECT_EQ(formatDuration(Duration(c.at("nanoseconds").to_number<std::int64_t>())),
              str(c.at("text")));
  }
}

TEST(TimesTest, DurationLimits) {
  EXPECT_FALSE(parseDuration("9223372037s").has_value());
  EXPECT_EQ(parseDuration("-9223372036854775808ns")->count(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(formatDuration(Duration(std::numeric_limits<std::int64_t>::min())),
            "-2562047h47m16.854775808s");
}

TEST(TimesTest, ArithmeticAcrossTheZeroTime) {
  const Time t = Time::fromUnix(10, 0);
  EXPECT_EQ(t.add(std::chrono::milliseconds(-1500)), Time::fromUnix(8, 500000000));
  EXPECT_EQ(t.sub(Time::fromUnix(9, 250000000)).count(), 750000000);
  // The zero time is far beyond the range of a duration from now.
  EXPECT_EQ(Time::now().sub(Time()), Duration::max());
}

}  // namespace
}  // namespace korvo
