// The Korvo simulator serving its web panel, as a process of its own: the
// target of tunnels in integration tests.
#pragma once

#include <memory>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace korvo::test {

class PanelProcess {
 public:
  PanelProcess();
  // http://127.0.0.1:PORT; empty (and the test failed) when it did not start.
  const std::string& url() const { return url_; }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::string url_;
};

}  // namespace korvo::test
