// What every client subcommand shares: its flags and operands, and plain
// HTTP exchanges with a running simulator's admin API.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/times.h"

namespace korvo::devmanager {

struct Call {
  std::string admin;  // without a trailing "/"
  std::vector<std::string> operands;
};

// Parses --admin, the subcommand's own flags (`more`) and the operands,
// whose names are shown in the usage line; a name in brackets is
// optional. Prints the problem and returns 2 on bad arguments, 0 after
// -h, and -1 to go on.
int parseCall(const std::string& name, std::span<const std::string> args,
              std::initializer_list<const char*> operands, Call& call,
              const std::function<void(FlagSet&)>& more = {});

// "/nodes/NODE/WHAT" with the node ID escaped.
std::string nodePath(const std::string& node, const std::string& what);

// One exchange; the body of a 200 answer, or nothing after printing why.
std::optional<std::string> exchange(const std::string& method, const std::string& url,
                                    std::string body, Duration limit = std::chrono::seconds(30));

}  // namespace korvo::devmanager
