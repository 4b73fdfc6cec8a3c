// Running the built programs as real processes from tests.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvo::test {

// The path of a built program, e.g. program("korvo-agent").
std::string program(const std::string& name);

// Changes to the inherited environment: a value sets, nullopt removes.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct ProcessResult {
  int exitCode = -1;  // -1 when ended by a signal or still running
  int signal = 0;
  std::string out;
  std::string err;
};

// A child process with its standard output and error captured. The
// destructor kills and reaps it if it still runs.
class ChildProcess {
 public:
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const EnvChanges& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // Waits until standard output (or error) holds `text`; false on time-out
  // or when the process ended first.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20),
                     bool stderrToo = false);
  void signal(int sig);
  // Waits for the exit; on time-out kills the process and marks it so.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string out();
  std::string err();

 private:
  void reader(int fd, std::string* sink);

  int pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int openStreams_ = 2;
  std::jthread outThread_, errThread_;
  std::optional<ProcessResult> result_;
};

// The first whole line of `output` that holds `marker`, or "".
std::string logLine(const std::string& output, std::string_view marker);
// The value of `key` in a key=value log line: bare, or quoted and escaped.
std::string logAttr(std::string_view line, std::string_view key);

// Runs a program to its end (killed after `timeout`).
ProcessResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         const EnvChanges& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace korvo::test
