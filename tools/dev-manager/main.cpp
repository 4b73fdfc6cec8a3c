// korvo-dev-manager: a Manager simulator for integration tests, the demo and
// benchmarks. "serve" (the default) runs it; "send", "events", "nodes",
// "shell", "tunnel" and "websocket" talk to a running one through its
// admin API.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"

namespace {

constexpr const char* kUsage =
    "Usage: korvo-dev-manager [serve] --data DIR [flags]\n"
    "       korvo-dev-manager nodes --admin URL [--json]\n"
    "       korvo-dev-manager send --admin URL [--wait] [--id ID] NODE ACTION [PAYLOAD]\n"
    "       korvo-dev-manager send --admin URL --message FILE.json NODE\n"
    "       korvo-dev-manager events --admin URL [--follow] NODE\n"
    "       korvo-dev-manager shell --admin URL [--command TEXT] NODE\n"
    "       korvo-dev-manager tunnel --admin URL [--method M] [--body TEXT] NODE TARGET PATH\n"
    "       korvo-dev-manager websocket --admin URL [--subprotocols A,B] NODE TARGET PATH\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string command = "serve";
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    command = "help";
  } else if (!args.empty() && !args[0].starts_with("-")) {
    command = args[0];
    args.erase(args.begin());
  }
  using namespace korvo::devmanager;
  if (command == "help") {
    std::fputs(kUsage, stdout);
    std::fputs("Each subcommand takes -h for its flags (serve -h for the simulator's).\n", stdout);
    return 0;
  }
  if (command == "serve") return runServe(args);
  if (command == "send") return runSend(args);
  if (command == "events") return runEvents(args);
  if (command == "nodes") return runNodes(args);
  if (command == "shell") return runShell(args);
  if (command == "tunnel") return runTunnel(args);
  if (command == "websocket") return runWebSocket(args);
  std::fprintf(stderr, "unknown subcommand %s\n%s", command.c_str(), kUsage);
  return 2;
}
