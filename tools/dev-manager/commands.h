// The subcommands of korvo-dev-manager. Each takes the arguments after the
// subcommand's name and returns the exit status: 0 done, 1 failed, 2 bad
// flags.
#pragma once

#include <span>
#include <string>

namespace korvo::devmanager {

// Runs the simulator until SIGINT or SIGTERM.
int runServe(std::span<const std::string> args);

// Clients of a running simulator's admin API.
int runSend(std::span<const std::string> args);
int runEvents(std::span<const std::string> args);
int runNodes(std::span<const std::string> args);
// Sends a tunnel request to a node and prints the panel's answer.
int runTunnel(std::span<const std::string> args);
// Opens a WebSocket tunnel to a node's panel: lines of input go to the
// panel, its messages are printed.
int runWebSocket(std::span<const std::string> args);
// Opens a shell on a node and attaches this terminal to it, like ssh.
int runShell(std::span<const std::string> args);

}  // namespace korvo::devmanager
