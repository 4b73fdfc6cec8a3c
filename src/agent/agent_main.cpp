#include "agent/agent_main.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/supervisor.h"
#include "base/logger.h"
#include "base/signals.h"

namespace korvo::agent {
namespace {

void writeErr(const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
}

Result<void> checkRoot() {
  const std::string uid = std::to_string(::getuid());
  if (uid != "0") {
    return fail("current uid is " + uid + "; run as root or use --allow-non-root for local testing");
  }
  return {};
}

}  // namespace

int agentMain(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--apply-control-update") {
    writeErr("korvo-agent: control updates are not supported by this build\n");
    return 1;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("%s\n", std::string(kAgentVersion).c_str());
    return 0;
  }

  std::string err;
  ConfigOutcome parsed = parseConfig(args, processEnv(), err);
  writeErr(err);
  if (!parsed.config) return parsed.exitStatus;
  const Config& config = *parsed.config;

  log::setDefaultLogger(std::make_shared<log::Logger>());
  if (!config.AllowNonRoot) {
    if (auto root = checkRoot(); !root) {
      log::error("agent requires root", {{"err", root.error()}});
      return 1;
    }
  }

  const Context root = Context::background().child();
  auto signals = std::make_unique<SignalCanceller>(root);
  auto result = runSupervisor(root, config);
  if (!result && !(root.done() && (isError(result.error(), kCanceled) ||
                                   isError(result.error(), kDeadlineExceeded)))) {
    log::error("agent stopped", {{"err", result.error()}});
    return 1;
  }
  signals.reset();
  return 0;
}

}  // namespace korvo::agent
