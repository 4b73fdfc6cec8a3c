// korvo-cluster-host run as a real process on a free loopback port.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace korvo::test {

class RelayHost {
 public:
  // Starts the program with --listen 127.0.0.1:0, --allow-non-root, a state
  // file in `stateDir` (a fresh temporary one when empty) and `args`, and
  // waits for its listening line.
  explicit RelayHost(std::vector<std::string> args, std::string stateDir = "");
  ~RelayHost();
  RelayHost(const RelayHost&) = delete;
  RelayHost& operator=(const RelayHost&) = delete;

  bool started() const { return !url_.empty(); }
  // http:// or https:// with the bound port.
  const std::string& url() const { return url_; }
  const std::string& stateDir() const { return stateDir_; }
  std::string statePath() const { return stateDir_ + "/host-relay.json"; }
  std::string log() { return process_->out(); }
  ChildProcess& process() { return *process_; }
  ProcessResult stop();

 private:
  std::unique_ptr<TempDir> tmp_;
  std::string stateDir_;
  std::unique_ptr<ChildProcess> process_;
  std::string url_;
  bool ended_ = false;
};

}  // namespace korvo::test
