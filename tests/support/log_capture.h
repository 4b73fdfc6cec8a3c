// Replaces the process's default logger for the life of a test and keeps
// every line it writes.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/logger.h"

namespace korvo::test {

class LogCapture {
 public:
  LogCapture() : old_(log::defaultLogger()) {
    log::setDefaultLogger(std::make_shared<log::Logger>([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_.append(line).append("\n");
    }));
  }
  ~LogCapture() { log::setDefaultLogger(old_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::shared_ptr<log::Logger> old_;
  std::mutex mu_;
  std::string text_;
};

}  // namespace korvo::test
