// korvo-controller-runtime: the entry program of a controller container.
// It starts the relay ("Controller Relay") and an agent in the controller
// role ("Controller Agent") side by side and supervises both: when either
// ends, the other is killed and the launcher ends with an error, so that
// the container's own supervisor restarts the whole unit.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace korvo::launcher {

// The value of an environment variable, or nothing when it is absent.
using Getenv = std::function<std::optional<std::string>(const std::string&)>;

struct LaunchPlan {
  std::vector<std::string> relayArgs;
  std::vector<std::string> agentArgs;
};

// Where the two programs are installed in the controller image.
struct ChildPaths {
  std::string relay = "/usr/local/bin/korvo-cluster-host";
  std::string agent = "/usr/local/bin/korvo-agent";
};

// Both argument lists from the environment, or "<NAME> is required" for
// the first required variable that is unset. The enrollment token is not
// among the arguments: the agent reads it from the environment it inherits.
Result<LaunchPlan> planLaunch(const Getenv& getenv);

// Runs both children until one of them ends or `stop` ends (a signal).
// Nothing comes back only when `stop` ended: that is the cancellation,
// returned as such; every other end is an error.
Error runControllerRuntime(const Context& stop, const LaunchPlan& plan,
                           const ChildPaths& paths = {});

// What -h prints: the settings, all from the environment.
extern const char kUsage[];

// The program: reads the environment, stops on SIGINT and SIGTERM, exits
// 0 after a signal and 1 with the error on standard error otherwise. A
// first argument -h, -help or --help prints kUsage and exits 0.
int launcherMain(int argc, char** argv);

}  // namespace korvo::launcher
