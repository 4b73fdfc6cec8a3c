// The command-line flag parser on any argument vector (the input split at
// NUL bytes): what it takes, written back in the long "--name=value" form
// and followed by "--" and the arguments it left, parses to the same
// values and the same rest.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "base/times.h"
#include "fuzz_support.h"

namespace {

using korvo::FlagSet;
using korvo::fuzz::check;

struct Values {
  std::string manager;
  bool allow = false;
  std::int64_t capacity = 0;
  korvo::Duration heartbeat{};
  bool operator==(const Values&) const = default;
};

FlagSet makeFlags(Values& v) {
  FlagSet f("korvo-fuzz");
  f.text("manager", &v.manager, "http://127.0.0.1:8080", "manager URL");
  f.boolean("allow-non-root", &v.allow, false, "allow running without root");
  f.integer("capacity", &v.capacity, 10000, "maximum leases");
  f.duration("heartbeat", &v.heartbeat, std::chrono::seconds(15), "heartbeat interval");
  return f;
}

constexpr std::string_view kNames[] = {"manager", "allow-non-root", "capacity", "heartbeat"};

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

// An integer flag takes one optional sign and decimal digits, nothing else.
void checkIntegerText(const std::string& text) {
  std::int64_t value = 0;
  FlagSet f("korvo-fuzz");
  f.integer("n", &value, 0, "");
  std::string err;
  const std::vector<std::string> args{"-n", text};
  if (f.parse(args, err) != FlagSet::Outcome::kOk) return;
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  check(!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (!text.empty()) {
    for (std::string_view a : korvo::fuzz::split(text, '\0', 64)) args.emplace_back(a);
  }

  Values v;
  FlagSet f = makeFlags(v);
  std::string err;
  const FlagSet::Outcome outcome = f.parse(args, err);
  if (outcome == FlagSet::Outcome::kHelp) {
    check(err == f.usage());
  } else if (outcome == FlagSet::Outcome::kError) {
    check(startsWithAny(
        err, {"bad flag syntax: ", "flag provided but not defined: -", "flag needs an argument: -",
              "invalid value ", "invalid boolean value "}));
    check(err.ends_with("\n" + f.usage()));
  } else {
    const auto& rest = f.rest();
    check(rest.size() <= args.size());
    check(std::equal(rest.begin(), rest.end(),
                     args.end() - static_cast<std::ptrdiff_t>(rest.size())));

    std::vector<std::string> again;
    if (f.isSet("manager")) again.push_back("--manager=" + v.manager);
    if (f.isSet("allow-non-root")) {
      again.push_back(std::string("--allow-non-root=") + (v.allow ? "true" : "false"));
    }
    if (f.isSet("capacity")) again.push_back("--capacity=" + std::to_string(v.capacity));
    if (f.isSet("heartbeat")) again.push_back("--heartbeat=" + korvo::formatDuration(v.heartbeat));
    again.push_back("--");
    again.insert(again.end(), rest.begin(), rest.end());

    Values w;
    FlagSet g = makeFlags(w);
    std::string err2;
    check(g.parse(again, err2) == FlagSet::Outcome::kOk && err2.empty());
    check(w == v && g.rest() == rest);
    for (auto name : kNames) check(g.isSet(std::string(name)) == f.isSet(std::string(name)));
  }
  for (const auto& a : args) checkIntegerText(a);
  return 0;
}
