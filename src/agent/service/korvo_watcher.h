// The Korvo processes this agent started as its own children: each is
// reaped when it exits, and then what its starter asked for runs (the
// removal of its PID file). One thread waits on their pidfds, only while
// one is watched; it is stopped and joined with the process's statics. The
// children are not waited for: they outlive the agent by design.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvo::agent {

class KorvoWatcher {
 public:
  static KorvoWatcher& instance();

  // Starts watching `pid`, a child of ours; `exited` runs on the watcher's
  // thread once the child has been reaped. False when it cannot be watched
  // (no pidfd for it); a later status check of its PID file reaps it then.
  bool watch(pid_t pid, std::function<void()> exited);
  // How many children are watched.
  std::size_t watched() const;
  // Whether the watching thread runs.
  bool running() const;

  ~KorvoWatcher();
  KorvoWatcher(const KorvoWatcher&) = delete;
  KorvoWatcher& operator=(const KorvoWatcher&) = delete;

 private:
  struct Child {
    pid_t pid;
    int pidfd;
    std::function<void()> exited;
  };

  KorvoWatcher();
  void run(const std::stop_token& st);
  void wake() const;

  const int wakeFd_;
  mutable std::mutex mu_;
  std::vector<Child> children_;
  bool running_ = false;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace korvo::agent
