#include "base/flags.h"

#include <charconv>
#include <optional>

#include "base/strings.h"

namespace korvo {
namespace {

std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::text(const std::string& name, std::string* target, std::string def,
                   std::string help) {
  *target = def;
  const bool zero = def.empty();
  flags_[name] = Flag{target, std::move(def), zero, std::move(help)};
}

void FlagSet::boolean(const std::string& name, bool* target, bool def, std::string help) {
  *target = def;
  flags_[name] = Flag{target, def ? "true" : "false", !def, std::move(help)};
}

void FlagSet::integer(const std::string& name, std::int64_t* target, std::int64_t def,
                      std::string help) {
  *target = def;
  flags_[name] = Flag{target, std::to_string(def), def == 0, std::move(help)};
}

void FlagSet::duration(const std::string& name, Duration* target, Duration def,
                       std::string help) {
  *target = def;
  flags_[name] = Flag{target, formatDuration(def), def.count() == 0, std::move(help)};
}

std::string FlagSet::assign(const Flag& f, const std::string& value) {
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    **s = value;
  } else if (auto* b = std::get_if<bool*>(&f.target)) {
    auto v = parseBool(value);
    if (!v) return "parse error";
    **b = *v;
  } else if (auto* i = std::get_if<std::int64_t*>(&f.target)) {
    std::int64_t v = 0;
    const char* first = value.data();
    const char* last = first + value.size();
    // from_chars takes a "-" but no "+"; one sign at most either way.
    if (first != last && *first == '+') {
      ++first;
      if (first != last && *first == '-') return "parse error";
    }
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec == std::errc::result_out_of_range) return "value out of range";
    if (ec != std::errc() || ptr != last || value.empty()) return "parse error";
    **i = v;
  } else if (auto* d = std::get_if<Duration*>(&f.target)) {
    auto v = parseDuration(value);
    if (!v) return "parse error";
    **d = *v;
  }
  return {};
}

FlagSet::Outcome FlagSet::parse(std::span<const std::string> args, std::string& err) {
  const auto failWith = [&](const std::string& message) {
    err += message + "\n" + usage();
    return Outcome::kError;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failWith("bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        err += usage();
        return Outcome::kHelp;
      }
      return failWith("flag provided but not defined: -" + name);
    }
    const Flag& f = it->second;
    if (std::holds_alternative<bool*>(f.target)) {
      if (auto problem = assign(f, value.value_or("true")); !problem.empty()) {
        return failWith("invalid boolean value " + quote(*value) + " for -" + name + ": " +
                        problem);
      }
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return failWith("flag needs an argument: -" + name);
        value = args[++i];
      }
      if (auto problem = assign(f, *value); !problem.empty()) {
        return failWith("invalid value " + quote(*value) + " for flag -" + name + ": " + problem);
      }
    }
    set_[name] = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    const char* type = std::holds_alternative<std::string*>(f.target)    ? "string"
                       : std::holds_alternative<std::int64_t*>(f.target) ? "int"
                       : std::holds_alternative<Duration*>(f.target)     ? "duration"
                                                                         : "";
    if (*type != '\0') line += std::string(" ") + type;
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.help;
    if (!f.zeroDefault) {
      line += " (default " +
              (std::holds_alternative<std::string*>(f.target) ? quote(f.defText) : f.defText) +
              ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace korvo
