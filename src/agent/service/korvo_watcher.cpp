#include "agent/service/korvo_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stop_token>

#include "base/logger.h"

namespace korvo::agent {
namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

KorvoWatcher& KorvoWatcher::instance() {
  static KorvoWatcher watcher;
  return watcher;
}

KorvoWatcher::KorvoWatcher() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

KorvoWatcher::~KorvoWatcher() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  for (const Child& c : children_) ::close(c.pidfd);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void KorvoWatcher::wake() const {
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

bool KorvoWatcher::watch(pid_t pid, std::function<void()> exited) {
  const int pidfd = wakeFd_ >= 0 ? pidfdOpen(pid) : -1;
  if (pidfd < 0) {
    log::warn("cannot watch Korvo process",
              {{"pid", pid}, {"err", Error::fromErrno("pidfd", errno)}});
    return false;
  }
  std::lock_guard lock(mu_);
  children_.push_back({pid, pidfd, std::move(exited)});
  if (running_) {
    wake();
    return true;
  }
  // A thread that found nothing to watch has returned, or is returning
  // without taking the lock again.
  if (thread_.joinable()) thread_.join();
  running_ = true;
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
  return true;
}

std::size_t KorvoWatcher::watched() const {
  std::lock_guard lock(mu_);
  return children_.size();
}

bool KorvoWatcher::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void KorvoWatcher::run(const std::stop_token& st) {
  std::stop_callback onStop(st, [this] { wake(); });
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (children_.empty()) {
      running_ = false;
      return;
    }
    std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
    for (const Child& c : children_) fds.push_back({c.pidfd, POLLIN, 0});
    lock.unlock();
    const int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno != EINTR) {
      log::error("Korvo watcher stopped", {{"err", Error::fromErrno("poll", errno)}});
      lock.lock();
      running_ = false;
      return;
    }
    std::uint64_t drained = 0;
    if (fds[0].revents != 0) (void)!::read(wakeFd_, &drained, sizeof drained);
    std::vector<Child> exited;
    lock.lock();
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Only this thread takes children out, so the one polled is still here.
      for (auto it = children_.begin(); it != children_.end(); ++it) {
        if (it->pidfd != fds[i].fd) continue;
        exited.push_back(std::move(*it));
        children_.erase(it);
        break;
      }
    }
    if (exited.empty()) continue;
    lock.unlock();
    for (const Child& c : exited) {
      reap(c.pid);
      ::close(c.pidfd);
      if (c.exited) c.exited();
    }
    lock.lock();
  }
}

}  // namespace korvo::agent
