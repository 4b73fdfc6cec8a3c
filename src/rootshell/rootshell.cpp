#include "rootshell/rootshell.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <vector>

#include "base/process.h"
#include "base/strings.h"

extern char** environ;

namespace korvo::rootshell {
namespace {

namespace asio = net::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// After the shell has ended, what it left in the terminal is still read:
// at most this long and this much in all, and until the terminal has been
// quiet this long (the terminal hands output on a little after it was
// written, so an empty read right after the exit does not mean the end).
constexpr auto kDrainTime = 1s;
constexpr std::size_t kDrainBytes = 1u << 20;
constexpr auto kDrainQuiet = 100ms;

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void pidfdSignal(int pidfd, int sig) {
  (void)::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
}

Result<void> setWindowSize(int fd, Size size) {
  struct winsize ws {};
  ws.ws_row = size.Rows;
  ws.ws_col = size.Cols;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return fail(Error::fromErrno("set terminal size", errno));
  return {};
}

std::vector<std::string> shellEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("TERM=") || entry.starts_with("COLORTERM=")) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("TERM=xterm-256color");
  env.emplace_back("COLORTERM=truecolor");
  return env;
}

// A descriptor closed when it goes out of scope unless released.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

class UnixSession final : public Session, public std::enable_shared_from_this<UnixSession> {
 public:
  UnixSession(const asio::any_io_executor& executor, int master, pid_t pid, int pidfd, int exitFd)
      : master_(executor, master), exitWatch_(executor, exitFd), pid_(pid), pidfd_(pidfd) {
    boost::system::error_code ignored;
    master_.non_blocking(true, ignored);
  }

  ~UnixSession() override {
    kill_.reset();
    // Only when the event loop went away before the shell ended: no root
    // shell outlives its session.
    if (!result_ && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      pidfdSignal(pidfd_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(pidfd_);
  }

  // Ties the process to the context and starts the waiter.
  void begin(const Context& ctx) {
    ctx_ = ctx;
    const int pidfd = pidfd_;
    kill_ = ctx.onDone([pidfd] { pidfdSignal(pidfd, SIGKILL); });
    asio::co_spawn(master_.get_executor(), waitForExit(shared_from_this()),
                   net::logFailure("shell waiter"));
  }

  net::Task<Result<void>> close() override {
    if (closed_) co_return Result<void>{};
    closed_ = true;
    pidfdSignal(pidfd_, SIGHUP);
    boost::system::error_code ec;
    master_.close(ec);
    if (ec) co_return fail(net::netError("close terminal", ec));
    co_return Result<void>{};
  }

  net::Task<std::optional<ShellResult>> done(Duration limit) override {
    if (!result_) {
      asio::steady_timer timer(master_.get_executor(),
                               std::chrono::duration_cast<Clock::duration>(limit));
      waiters_.push_back(&timer);
      (void)co_await timer.async_wait(net::kNoThrow);
      std::erase(waiters_, &timer);
    }
    co_return result_;
  }

  net::Task<Result<std::string>> read(std::size_t max) override {
    for (;;) {
      if (!master_.is_open()) co_return fail("read terminal: file already closed");
      if (result_ && (Clock::now() >= drainUntil_ || drained_ >= kDrainBytes)) break;
      // The buffer exists only while there is something to read: a shell
      // waits for input most of its life.
      std::string out(max, '\0');
      boost::system::error_code ec;
      const std::size_t n = master_.read_some(asio::buffer(out), ec);
      if (!ec) {
        out.resize(n);
        if (result_) drained_ += n;
        co_return out;
      }
      // EIO: no process holds the terminal any more.
      if (ec != asio::error::would_block && ec != asio::error::try_again) break;
      if (!result_) {
        // The shell runs: wait for output however long it takes. The
        // waiter cuts the wait short when the shell ends.
        auto [wec] =
            co_await master_.async_wait(asio::posix::descriptor_base::wait_read, net::kNoThrow);
        if (wec && wec != asio::error::operation_aborted) break;
        continue;
      }
      // The shell has ended: what it left comes a little after the exit,
      // so wait for a quiet moment before the end.
      // The timer's handler may already be queued when the wait ends: it
      // then finds a later round (or no session) and does nothing.
      asio::steady_timer quiet(master_.get_executor(), kDrainQuiet);
      const std::uint64_t round = ++drainRound_;
      quiet.async_wait([weak = weak_from_this(), round](boost::system::error_code e) {
        const auto self = weak.lock();
        if (e || !self || self->drainRound_ != round) return;
        boost::system::error_code ignored;
        self->master_.cancel(ignored);
      });
      auto [wec] =
          co_await master_.async_wait(asio::posix::descriptor_base::wait_read, net::kNoThrow);
      ++drainRound_;
      quiet.cancel();
      if (wec) break;
    }
    // The end: the terminal is closed, so that nothing holds it on.
    boost::system::error_code ignored;
    master_.close(ignored);
    co_return fail("read terminal: EOF");
  }

  net::Task<Result<std::size_t>> write(std::string data) override {
    std::size_t written = 0;
    while (written < data.size()) {
      if (!master_.is_open()) co_return fail("write terminal: file already closed");
      boost::system::error_code ec;
      written += master_.write_some(asio::buffer(data.data() + written, data.size() - written), ec);
      if (!ec) continue;
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        co_return fail(net::netError("write terminal", ec));
      }
      auto [wec] =
          co_await master_.async_wait(asio::posix::descriptor_base::wait_write, net::kNoThrow);
      if (wec) co_return fail(net::netError("write terminal", wec));
    }
    co_return written;
  }

  net::Task<Result<void>> resize(Size size) override {
    const auto inRange = [](std::uint16_t side) { return side >= kMinSide && side <= kMaxSide; };
    if (!inRange(size.Rows) || !inRange(size.Cols)) {
      co_return fail("terminal size is outside the supported range");
    }
    if (!master_.is_open()) co_return fail("set terminal size: file already closed");
    co_return setWindowSize(master_.native_handle(), size);
  }

 private:
  // Waits for the process to end, keeps its result, and lets a waiting
  // read go on to take what the shell left in the terminal.
  static net::Task<void> waitForExit(std::shared_ptr<UnixSession> self) {
    (void)co_await self->exitWatch_.async_wait(asio::posix::descriptor_base::wait_read,
                                               net::kNoThrow);
    int status = 0;
    ShellResult result;
    if (::waitpid(self->pid_, &status, 0) == self->pid_) {
      ProcessResult how;
      if (WIFEXITED(status)) {
        how.exitCode = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        how.signal = WTERMSIG(status);
      }
      result.ExitCode = how.exitCode;
      // A shell its context killed reports the signal like any other; only
      // a clean exit has no failure, even after the context's end.
      result.Err = how.waitError();
    }
    boost::system::error_code ignored;
    self->exitWatch_.close(ignored);
    self->result_ = std::move(result);
    self->drainUntil_ = Clock::now() + kDrainTime;
    self->master_.cancel(ignored);
    for (auto* waiter : self->waiters_) waiter->cancel();
  }

  asio::posix::stream_descriptor master_;
  asio::posix::stream_descriptor exitWatch_;  // the process's pidfd, readable once it ends
  pid_t pid_;
  int pidfd_;  // kept until the end, so a signal never reaches a reused pid
  Context ctx_ = Context::background();
  ContextRegistration kill_;
  std::optional<ShellResult> result_;
  std::vector<asio::steady_timer*> waiters_;
  Clock::time_point drainUntil_{};
  std::size_t drained_ = 0;
  std::uint64_t drainRound_ = 0;  // which wait for a quiet moment is current
  bool closed_ = false;
};

}  // namespace

Result<std::shared_ptr<Session>> start(asio::any_io_executor executor, const Context& ctx,
                                       std::string_view command, Size size) {
  SpawnSpec spec;
  if (!trimSpace(command).empty()) {
    spec.path = "/bin/sh";
    spec.argv = {"/bin/sh", "-lc", std::string(command)};
  } else if (::access("/bin/bash", F_OK) == 0) {
    spec.path = "/bin/bash";
    spec.argv = {"/bin/bash", "-l"};
  } else {
    spec.path = "/bin/sh";
    spec.argv = {"/bin/sh", "-l"};
  }
  spec.env = shellEnvironment();

  OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return fail(Error::fromErrno("open pseudo-terminal", errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return fail(Error::fromErrno("open pseudo-terminal", errno));
  }
  char name[128];
  if (const int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) {
    return fail(Error::fromErrno("open pseudo-terminal", rc));
  }
  spec.terminal = name;
  if (auto sized = setWindowSize(master.get(), Size{size.Rows == 0 ? kDefaultRows : size.Rows,
                                                    size.Cols == 0 ? kDefaultCols : size.Cols});
      !sized) {
    return fail(sized.error());
  }
  if (auto e = ctx.err()) return fail(*e);
  auto pid = spawnChild(spec);
  if (!pid) return fail(pid.error());
  OwnedFd pidfd(pidfdOpen(*pid));
  OwnedFd exitFd(pidfd.get() >= 0 ? ::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0) : -1);
  if (pidfd.get() < 0 || exitFd.get() < 0) {
    const int err = errno;
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return fail(Error::fromErrno("watch shell process", err));
  }
  auto session = std::make_shared<UnixSession>(executor, master.release(), *pid, pidfd.release(),
                                               exitFd.release());
  session->begin(ctx);
  return std::shared_ptr<Session>(std::move(session));
}

}  // namespace korvo::rootshell
