/*
 * Starts the simulator with a configuration file in its own temporary directory and builds the URL
 * from the panel address found in the program's output.
 */
#include "support/panel_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace korvo::test {

PanelProcess::PanelProcess() {
  std::ofstream(dir_.file("korvo.conf")) << "panel_port 0\n";
  process_ = std::make_unique<ChildProcess>(
      program("fake-korvo"), std::vector<std::string>{"--config", dir_.file("korvo.conf")});
  if (process_->waitForOutput("fake-korvo started")) {
    url_ = "http://" + logAttr(logLine(process_->out(), "fake-korvo panel="), "panel");
  }
  EXPECT_NE(url_, "") << process_->out();
}

}  // namespace korvo::test
