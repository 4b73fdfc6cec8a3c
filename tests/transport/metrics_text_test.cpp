/*
 * Checks the metrics text builder, its number formatting and the listen address splitter by
 * comparing results with exact literals, so a change in spacing, line order or escaping fails
 * here.
 */
#include "transport/metrics_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvo::transport {
namespace {

TEST(MetricsTextTest, FamiliesSamplesAndEscapedLabels) {
  MetricsText out;
  out.counter("a_total", "Things counted.", 7);
  out.gauge("b_seconds", "A time.", 0.125);
  // Unlike counter() and gauge(), family() writes just the HELP and TYPE lines; the sample follows
  // separately.
  out.family("c_info", "gauge", "Labelled.");
  // The raw literal holds a real backslash and quotes, the ordinary one after it a real newline;
  // each must come out escaped, and the empty label still appears as n="".
  out.sample("c_info", {{"path", R"(C:\dir "x")" "\nnext"}, {"n", ""}}, std::int64_t{1});
  EXPECT_EQ(out.take(),
            "# HELP a_total Things counted.\n"
            "# TYPE a_total counter\n"
            "a_total 7\n"
            "# HELP b_seconds A time.\n"
            "# TYPE b_seconds gauge\n"
            "b_seconds 0.125\n"
            "# HELP c_info Labelled.\n"
            "# TYPE c_info gauge\n"
            R"(c_info{path="C:\\dir \"x\"\nnext",n=""} 1)"
            "\n");
}

TEST(MetricsTextTest, ValuesReadBackExactly) {
  const std::pair<double, std::string> cases[] = {
      {0.0, "0"},
      {1.5, "1.5"},
      {-2.0, "-2"},
      {1700000000.25, "1700000000.25"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  // Comparing text lets NaN be checked, as it never equals itself.
  for (const auto& [value, text] : cases) EXPECT_EQ(formatMetricValue(value), text);
}

TEST(MetricsTextTest, ListenAddresses) {
  struct Case {
    std::string addr, host;
    int port;  // -1: refused
  };
  const Case cases[] = {
      {":8090", "", 8090},          {"127.0.0.1:0", "127.0.0.1", 0}, {"[::1]:9101", "::1", 9101},
      {"127.0.0.1", "", -1},        {"127.0.0.1:", "", -1},          {"127.0.0.1:65536", "", -1},
      {"127.0.0.1:80x", "", -1},
  };
  for (const auto& c : cases) {
    auto split = splitListenAddress(c.addr);
    // Port 0 counts as accepted; 65536 is one past the 16-bit range and must be refused.
    ASSERT_EQ(split.has_value(), c.port >= 0) << c.addr;
    if (!split) continue;
    EXPECT_EQ(split->first, c.host);
    EXPECT_EQ(split->second, c.port);
  }
}

}  // namespace
}  // namespace korvo::transport
