// The command-line flag parser of all three programs. A flag is written
// with one or two dashes, its value after "=" or as the next argument; a
// switch stands alone (on) or takes =true/=false. "--" or the first
// argument that is not a flag ends the flags.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/times.h"

namespace korvo {

class FlagSet {
 public:
  enum class Outcome {
    kOk,
    kHelp,   // -h or -help: the usage was printed; exit 0
    kError,  // the error and the usage were printed; exit 2
  };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each definition sets *target to the default at once.
  void text(const std::string& name, std::string* target, std::string def, std::string help);
  void boolean(const std::string& name, bool* target, bool def, std::string help);
  void integer(const std::string& name, std::int64_t* target, std::int64_t def, std::string help);
  void duration(const std::string& name, Duration* target, Duration def, std::string help);

  // Parses `args` (without the program name). Errors and help go to `err`.
  Outcome parse(std::span<const std::string> args, std::string& err);
  // Arguments left after the flags.
  const std::vector<std::string>& rest() const { return rest_; }
  bool isSet(const std::string& name) const { return set_.contains(name); }

  // "Usage of <program>:" and every flag with its type, help and default.
  std::string usage() const;

 private:
  using Target = std::variant<std::string*, bool*, std::int64_t*, Duration*>;
  struct Flag {
    Target target;
    std::string defText;  // the default as the usage prints it
    bool zeroDefault;     // defaults of the zero value are not printed
    std::string help;
  };
  // An error text, or empty when the value was taken.
  static std::string assign(const Flag& f, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> set_;
  std::vector<std::string> rest_;
};

}  // namespace korvo
