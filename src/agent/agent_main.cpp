#include "agent/agent_main.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/selfupdate/selfupdate.h"
#include "agent/control/supervisor.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/process.h"
#include "base/resident.h"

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

// The status the loop's result ends the process with; a fatal error is
// logged first.
int exitStatus(const Context& root, const Result<void>& result) {
  if (!result && !(root.done() && (isError(result.error(), kCanceled) ||
                                   isError(result.error(), kDeadlineExceeded)))) {
    log::error("agent stopped", {{"err", result.error()}});
    return 1;
  }
  return 0;
}

// A crash during an atomic save leaves its temporary file behind; a host
// that crashes often would collect them for ever. Only names the agent's
// own writers create are removed, before anything writes there.
void removeCrashLitter(const Config& config) {
  const std::string stateDir = dirName(config.StatePath);
  const std::string stateTemp = baseName(config.StatePath) + ".tmp";
  const auto removed = [](const std::string& dir, std::size_t count) {
    if (count > 0) {
      log::info("removed stale temporary files", {{"dir", dir}, {"count", count}});
    }
  };
  removed(stateDir,
          removeStaleTemporaryFiles(stateDir, {stateTemp, ".agent-outbox-", ".agent-commands-"}));
  removed(config.ArtifactDir,
          removeStaleTemporaryFiles(config.ArtifactDir, {".download-", ".control-update-"}));
}

}  // namespace

int agentMain(int argc, char** argv) {
  const std::vector<std::string> all(argv, argv + argc);
  const std::vector<std::string> args(all.begin() + (argc > 0 ? 1 : 0), all.end());
  if (!args.empty() && args[0] == "--apply-control-update") {
    return selfupdate::applyControlUpdate(all);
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

  raiseOpenFileLimit();
  keepFreedHeapForReuse();
  log::setDefaultLogger(std::make_shared<log::Logger>());
  if (!config.AllowNonRoot) {
    if (auto root = checkRoot(); !root) {
      log::error("agent requires root", {{"err", root.error()}});
      return 1;
    }
  }

  removeCrashLitter(config);
  const Context root = Context::background().child();
  SupervisorOptions options;
  options.stopOnSignals = true;
  // The process ends without waiting for a command that ignores its
  // cancellation; its ledger record stays "running" and is settled after
  // the next start. The log goes straight to the descriptor, so nothing is
  // left in a buffer.
  options.restartAgent = [all] { return selfupdate::restartAgentProcess(all); };
  options.leave = [&root](const Result<void>& result) {
    const int status = exitStatus(root, result);
    std::fflush(nullptr);
    std::_Exit(status);
  };
  return exitStatus(root, runSupervisor(root, config, std::move(options)));
}

}  // namespace korvo::agent
