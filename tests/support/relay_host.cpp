/*
 * Launches korvo-cluster-host as a child process and reads the port it was given from its
 * listening line. The URL is set last, so it stays empty when either start check fails. Ending
 * goes through stop(), which sends SIGTERM and waits.
 */
#include "support/relay_host.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

namespace korvo::test {

RelayHost::RelayHost(std::vector<std::string> args, std::string stateDir) {
  if (stateDir.empty()) {
    tmp_ = std::make_unique<TempDir>();
    stateDir = tmp_->path();
  }
  stateDir_ = stateDir;
  const bool tls = std::find(args.begin(), args.end(), "--tls-cert") != args.end();
  // These go in front, so the caller's arguments follow the defaults.
  args.insert(args.begin(), {"--listen", "127.0.0.1:0", "--allow-non-root", "--state",
                             stateDir_ + "/host-relay.json"});
  process_ = std::make_unique<ChildProcess>(program("korvo-cluster-host"), args);
  const std::string marker = "msg=\"korvo-cluster-host listening\"";
  if (!process_->waitForOutput(marker)) {
    ADD_FAILURE() << "korvo-cluster-host did not start\nstdout:\n"
                  << process_->out() << "\nstderr:\n"
                  << process_->err();
    return;
  }
  const std::string bound = logAttr(logLine(process_->out(), marker), "bound");
  if (bound.empty()) {
    ADD_FAILURE() << "korvo-cluster-host did not listen:\n" << process_->out();
    return;
  }
  url_ = (tls ? "https://" : "http://") + bound;
}

RelayHost::~RelayHost() {
  if (process_ && !ended_) {
    const ProcessResult r = stop();
    // A death by signal leaves -1 here, so it fails the test as well.
    if (r.exitCode != 0) {
      ADD_FAILURE() << "korvo-cluster-host ended with status " << r.exitCode << "\n" << r.out
                    << r.err;
    }
  }
}

ProcessResult RelayHost::stop() {
  // Tells the destructor that the caller has taken over judging the exit status.
  ended_ = true;
  process_->signal(SIGTERM);
  return process_->wait();
}

}  // namespace korvo::test
