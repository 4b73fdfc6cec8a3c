/*
 * Defines the C library's file calls in the test binary itself, so that a chosen one can fail.
 * Each wrapper asks shouldFail, directly or through the descriptor's path, and otherwise forwards
 * to the next definition that dlsym finds. The state is one process-wide Plan which a
 * SyscallFaults object fills, arms and disarms, so two such objects must not be alive at once.
 */
#include "support/syscall_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace korvo::test {
namespace {

struct Plan {
  std::atomic<bool> armed = false;
  std::mutex mu;
  std::string dir;
  int failAt = -1;
  int calls = 0;
  bool tripped = false;
  std::string failed;
};

// Built on first use, because a wrapped call may come before this file's globals would be
// initialised.
Plan& plan() {
  static Plan p;
  return p;
}

// The slash check keeps siblings out: with /tmp/x, /tmp/x/a matches but /tmp/xy does not.
bool under(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

std::string pathOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  // readlink adds no terminating zero, so the length comes from its result.
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// Whether this call is the one to fail; counts it when it touches the
// directory (or is the directory itself, for a directory flush).
bool shouldFail(const char* op, const std::string& a, const std::string& b = {}) {
  Plan& p = plan();
  if (!p.armed.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(p.mu);
  const bool touches = under(a, p.dir) || a == p.dir || under(b, p.dir);
  if (!touches) return false;
  // With failAt 2, calls 0 and 1 pass, the third fails and later ones pass again. Counting starts
  // at 0, so a negative failAt never matches.
  if (p.calls++ != p.failAt) return false;
  p.tripped = true;
  p.failed = std::string(op) + " " + a;
  return true;
}

bool shouldFailFd(const char* op, int fd) {
  // Checked here too, to spare unarmed writes the readlink.
  if (!plan().armed.load(std::memory_order_acquire)) return false;
  return shouldFail(op, pathOf(fd));
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

SyscallFaults::SyscallFaults(std::string dir, int failAt) {
  Plan& p = plan();
  std::lock_guard lock(p.mu);
  // Trailing slashes go, since under() expects the slash right after the directory.
  p.dir = std::move(dir);
  while (p.dir.size() > 1 && p.dir.back() == '/') p.dir.pop_back();
  p.failAt = failAt;
  p.calls = 0;
  p.tripped = false;
  p.failed.clear();
  // Armed last, once the whole plan is in place.
  p.armed.store(true, std::memory_order_release);
}

SyscallFaults::~SyscallFaults() { plan().armed.store(false, std::memory_order_release); }

int SyscallFaults::calls() const {
  std::lock_guard lock(plan().mu);
  return plan().calls;
}

bool SyscallFaults::tripped() const {
  std::lock_guard lock(plan().mu);
  return plan().tripped;
}

std::string SyscallFaults::failed() const {
  std::lock_guard lock(plan().mu);
  return plan().failed;
}

}  // namespace korvo::test

using korvo::test::shouldFail;
using korvo::test::shouldFailFd;

extern "C" {

ssize_t write(int fd, const void* buf, size_t count) {
  static const auto real = korvo::test::next<ssize_t (*)(int, const void*, size_t)>("write");
  if (shouldFailFd("write", fd)) {
    (void)real(fd, buf, count / 2);
    errno = EIO;
    return -1;
  }
  return real(fd, buf, count);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  static const auto real = korvo::test::next<ssize_t (*)(int, const iovec*, int)>("writev");
  if (shouldFailFd("writev", fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, iov, iovcnt);
}

int fsync(int fd) {
  static const auto real = korvo::test::next<int (*)(int)>("fsync");
  if (shouldFailFd("fsync", fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

int fdatasync(int fd) {
  static const auto real = korvo::test::next<int (*)(int)>("fdatasync");
  if (shouldFailFd("fdatasync", fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

int rename(const char* from, const char* to) {
  static const auto real = korvo::test::next<int (*)(const char*, const char*)>("rename");
  // Paths are compared as passed, unresolved. A move into the directory from outside counts too.
  if (shouldFail("rename", from, to)) {
    errno = EIO;
    return -1;
  }
  return real(from, to);
}

int link(const char* from, const char* to) {
  static const auto real = korvo::test::next<int (*)(const char*, const char*)>("link");
  if (shouldFail("link", from, to)) {
    errno = EIO;
    return -1;
  }
  return real(from, to);
}

}  // extern "C"
