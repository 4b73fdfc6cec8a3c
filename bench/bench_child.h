// A program the benchmarks start, with its standard output in a file.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvo::bench {

// The number on a /proc file's line that starts with `key` ("VmRSS:" of
// status, "Pss:" of smaps_rollup), or 0.
inline double procValue(const std::string& file, std::string_view key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::atof(line.c_str() + key.size());
  }
  return 0;
}

// User and system CPU seconds a process has used so far, all its threads
// (this process's for 0; nothing for -1, a process that is not there).
inline double cpuSeconds(pid_t pid) {
  if (pid < 0) return 0;
  std::ifstream in("/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name, which ends with the last ')': state is field 3, utime
  // and stime are 14 and 15.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int f = 3; f <= 15 && rest >> field; ++f) {
    if (f >= 14) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A process and its children (nginx's master and workers).
inline std::vector<pid_t> withChildren(pid_t parent) {
  std::vector<pid_t> out{parent};
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == parent) out.push_back(pid);
    }
    ::closedir(d);
  }
  return out;
}

// A child process whose standard output goes to a file.
struct Child {
  pid_t pid = -1;
  std::string log;
  Child(const std::string& program, std::vector<std::string> args, const std::string& logPath)
      : log(logPath) {
    std::fflush(nullptr);  // nothing buffered is written twice
    pid = ::fork();
    if (pid == 0) {
      std::FILE* out = std::freopen(logPath.c_str(), "w", stdout);
      (void)out;
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      std::_Exit(127);
    }
  }
  ~Child() { stop(); }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
  }
  // The value of `key` in the first log line holding `marker`.
  std::string waitForAttr(const std::string& marker, const std::string& key) const {
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) {
        if (line.find(marker) == std::string::npos) continue;
        const auto at = line.find(" " + key + "=");
        if (at == std::string::npos) continue;
        const auto start = at + key.size() + 2;
        return line.substr(start, line.find(' ', start) - start);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "no %s in %s\n", marker.c_str(), log.c_str());
    std::exit(1);
  }
  double rssMiB() const {
    return procValue("/proc/" + std::to_string(pid) + "/status", "VmRSS:") / 1024.0;
  }
};

// korvo-dev-manager from `bin`, on loopback ports of its choosing, its data
// in `dir`/`name` and its log in `dir`/`name`.log.
inline Child devManager(const std::string& bin, const std::filesystem::path& dir,
                        const std::string& name) {
  return Child(bin + "/korvo-dev-manager",
               {"serve", "--listen", "127.0.0.1:0", "--admin", "127.0.0.1:0", "--data",
                (dir / name).string()},
               (dir / (name + ".log")).string());
}

}  // namespace korvo::bench
