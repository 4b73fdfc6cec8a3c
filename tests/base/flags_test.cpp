/*
 * Runs command lines through a FlagSet and checks the variables it fills, the outcome and the text
 * it reports. Each case builds a fresh Settings and registers the same four flags on it through
 * makeFlags, so no value carries over from one case to the next. Parsing then writes into that
 * Settings, and the tests read the results there rather than from the FlagSet.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

struct Settings {
  std::string manager;
  bool allow = false;
  std::int64_t capacity = 0;
  Duration heartbeat{};
};

// The returned set writes through pointers into s, so s must outlive it and stay in place. The
// defaults are given here and differ from the initial values in Settings (capacity 10000 against
// 0), so the case without arguments shows that they are applied.
FlagSet makeFlags(Settings& s) {
  FlagSet f("prog");
  f.text("manager", &s.manager, "http://127.0.0.1:8080", "Korvo Cluster manager URL");
  f.boolean("allow-non-root", &s.allow, false, "allow local development without root");
  f.integer("controller-capacity", &s.capacity, 10000, "maximum leases");
  f.duration("heartbeat", &s.heartbeat, std::chrono::seconds(15), "heartbeat interval");
  return f;
}

TEST(FlagsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string manager;
    bool allow;
    std::int64_t capacity;
    Duration heartbeat;
  };
  using std::chrono::seconds;
  const Case cases[] = {
      {{}, "http://127.0.0.1:8080", false, 10000, seconds(15)},
      {{"-manager", "http://m"}, "http://m", false, 10000, seconds(15)},
      {{"--manager=http://m=x"}, "http://m=x", false, 10000, seconds(15)},
      {{"--manager", "-dash"}, "-dash", false, 10000, seconds(15)},
      {{"-allow-non-root"}, "http://127.0.0.1:8080", true, 10000, seconds(15)},
      {{"--allow-non-root=true", "--allow-non-root=false"}, "http://127.0.0.1:8080", false, 10000,
       seconds(15)},
      {{"-controller-capacity=-3", "--heartbeat", "1m30s"}, "http://127.0.0.1:8080", false, -3,
       seconds(90)},
      {{"--heartbeat=0"}, "http://127.0.0.1:8080", false, 10000, seconds(0)},
      {{"-controller-capacity=+42"}, "http://127.0.0.1:8080", false, 42, seconds(15)},
  };
  for (const Case& c : cases) {
    Settings s;
    FlagSet f = makeFlags(s);
    std::string err;
    ASSERT_EQ(f.parse(c.args, err), FlagSet::Outcome::kOk) << err;
    EXPECT_EQ(s.manager, c.manager);
    EXPECT_EQ(s.allow, c.allow);
    EXPECT_EQ(s.capacity, c.capacity);
    EXPECT_EQ(s.heartbeat, c.heartbeat);
  }
}

TEST(FlagsTest, ErrorsPrintMessageAndUsage) {
  // Messages name the flag with one dash even when two were typed. A duration needs its unit, so
  // "15" fails here, while a bare 0 is accepted above.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--version"}, "flag provided but not defined: -version"},
      {{"--manager"}, "flag needs an argument: -manager"},
      {{"-heartbeat", "15"}, "invalid value \"15\" for flag -heartbeat: parse error"},
      {{"-controller-capacity", "ten"}, "invalid value \"ten\" for flag -controller-capacity: parse error"},
      // Found by fuzz_flags: a second sign after "+" was taken.
      {{"-controller-capacity", "+-3"},
       "invalid value \"+-3\" for flag -controller-capacity: parse error"},
      {{"-controller-capacity", "+"},
       "invalid value \"+\" for flag -controller-capacity: parse error"},
      {{"-allow-non-root=maybe"}, "invalid boolean value \"maybe\" for -allow-non-root: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& [args, message] : cases) {
    Settings s;
    FlagSet f = makeFlags(s);
    std::string err;
    EXPECT_EQ(f.parse(args, err), FlagSet::Outcome::kError);
    // The first line alone is the message; the usage listing follows it in the same string.
    EXPECT_EQ(err.substr(0, err.find('\n')), message);
    EXPECT_NE(err.find("Usage of prog:"), std::string::npos);
  }
}

TEST(FlagsTest, HelpAndUsageListing) {
  for (const char* arg : {"-h", "--help"}) {
    Settings s;
    FlagSet f = makeFlags(s);
    std::string err;
    EXPECT_EQ(f.parse(std::vector<std::string>{arg}, err), FlagSet::Outcome::kHelp);
    // The listing is sorted by name, not by order of registration: manager is registered first and
    // printed last. A false default is not shown, and only the string default is quoted.
    EXPECT_EQ(err,
              "Usage of prog:\n"
              "  -allow-non-root\n    \tallow local development without root\n"
              "  -controller-capacity int\n    \tmaximum leases (default 10000)\n"
              "  -heartbeat duration\n    \theartbeat interval (default 15s)\n"
              "  -manager string\n    \tKorvo Cluster manager URL (default \"http://127.0.0.1:8080\")\n");
  }
}

TEST(FlagsTest, FlagsEndAtFirstNonFlagOrDoubleDash) {
  Settings s;
  FlagSet f = makeFlags(s);
  std::string err;
  const std::vector<std::string> args{"-allow-non-root", "--", "-manager", "x"};
  // The "--" itself is consumed, and what follows is left in rest() unparsed, so "-manager" there
  // does not count as set.
  ASSERT_EQ(f.parse(args, err), FlagSet::Outcome::kOk);
  EXPECT_EQ(f.rest(), (std::vector<std::string>{"-manager", "x"}));
  EXPECT_TRUE(f.isSet("allow-non-root"));
  EXPECT_FALSE(f.isSet("manager"));
}

}  // namespace
}  // namespace korvo
