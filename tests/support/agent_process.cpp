#include "support/agent_process.h"

#include <signal.h>

#include <thread>

#include "base/files.h"

namespace korvo::test {

AgentProcess::AgentProcess(AgentOptions options) {
  if (options.stateDir.empty()) {
    tmp_ = std::make_unique<TempDir>();
    stateDir_ = tmp_->path();
  } else {
    stateDir_ = options.stateDir;
  }
  statePath_ = stateDir_ + "/agent.json";
  std::vector<std::string> args{"--allow-non-root",  "--manager", options.manager,
                                "--state",           statePath_, "--token",
                                "dev-token",         "--hostname", "test-host",
                                "--korvo-pid-file",  stateDir_ + "/korvo.pid"};
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  // A login shell of a command reads the profile in $HOME; the state
  // directory keeps the host's profile out of the tests.
  EnvChanges env{{"HOME", stateDir_},
                 {"KORVO_ENROLLMENT_TOKEN", std::nullopt},
                 {"KORVO_ARTIFACT_TRUST_KEY", std::nullopt},
                 {"HTTPS_PROXY", std::nullopt},
                 {"HTTP_PROXY", std::nullopt},
                 {"https_proxy", std::nullopt},
                 {"http_proxy", std::nullopt}};
  for (const auto& [k, v] : options.env) env[k] = v;
  process_ = std::make_unique<ChildProcess>(
      options.program.empty() ? program("korvo-agent") : options.program, args, env);
}

// The child process kills and reaps the agent if a test left it running.
AgentProcess::~AgentProcess() = default;

int AgentProcess::countLog(const std::string& text) {
  const std::string out = process_->out();
  int n = 0;
  for (auto pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + 1)) ++n;
  return n;
}

bool AgentProcess::waitForLog(const std::string& text, int count,
                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (countLog(text) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return countLog(text) >= count;
}

ProcessResult AgentProcess::stop(int signal) {
  process_->signal(signal);
  return process_->wait(std::chrono::seconds(20));
}

void AgentProcess::kill() {
  process_->signal(SIGKILL);
  process_->wait(std::chrono::seconds(10));
}

protocol::AgentState AgentProcess::state() const {
  auto text = readFile(statePath_);
  return text ? protocol::decodeAgentState(*text).value_or(protocol::AgentState{})
              : protocol::AgentState{};
}

}  // namespace korvo::test
