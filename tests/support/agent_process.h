// korvo-agent run as a real process against a test Manager: a temporary
// state directory, --allow-non-root, and waits on its log lines.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "protocol/agent_state.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace korvo::test {

struct AgentOptions {
  std::string manager;  // the --manager value
  std::string stateDir;  // empty for a fresh temporary directory
  std::vector<std::string> extraArgs;
  EnvChanges env;
  std::string program;  // empty for the built korvo-agent
};

class AgentProcess {
 public:
  explicit AgentProcess(AgentOptions options);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  const std::string& statePath() const { return statePath_; }
  // What the agent's state file holds now (empty when it has none yet).
  protocol::AgentState state() const;
  const std::string& stateDir() const { return stateDir_; }
  ChildProcess& process() { return *process_; }

  // Waits until the log holds `text` at least `count` times.
  bool waitForLog(const std::string& text, int count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  int countLog(const std::string& text);
  std::string log() { return process_->out(); }

  ProcessResult stop(int signal = 15);
  void kill();

 private:
  std::unique_ptr<TempDir> tmp_;
  std::string stateDir_;
  std::string statePath_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace korvo::test
