// Shells on pseudo-terminals: a login shell, or a command run by /bin/sh,
// as the leader of a session of its own with the terminal as its
// controlling terminal; the terminal's master side read and written
// asynchronously on the caller's executor; window size changes; and the
// shell's end with its exit code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "transport/net.h"

namespace korvo::rootshell {

struct Size {
  std::uint16_t Rows = 0;
  std::uint16_t Cols = 0;
};

// How the shell ended: its exit status, -1 when a signal ended it, and the
// failure ("exit status 3", "signal: hangup", "signal: killed" for a shell
// its context ended); none for a clean exit.
struct ShellResult {
  int ExitCode = 0;
  std::optional<Error> Err;
};

// The size a shell starts with when the request gives 0.
inline constexpr std::uint16_t kDefaultRows = 30;
inline constexpr std::uint16_t kDefaultCols = 120;
// The range a resize accepts, for rows and columns alike.
inline constexpr std::uint16_t kMinSide = 2;
inline constexpr std::uint16_t kMaxSide = 500;

// One shell. Its operations are awaited on the executor given to start(),
// which runs them one at a time (a single thread or a strand).
class Session {
 public:
  virtual ~Session() = default;
  // Hangs up on the shell (SIGHUP) and closes the terminal; acts once,
  // later calls succeed without doing anything.
  virtual net::Task<Result<void>> close() = 0;
  // The shell's result once it has ended; nothing when it has not ended
  // within `limit`.
  virtual net::Task<std::optional<ShellResult>> done(Duration limit) = 0;
  // Output as it comes, at most `max` bytes. After the shell has ended,
  // what it left in the terminal is still read (for a bounded time and
  // amount, since a background child may hold the terminal on); then the
  // terminal is closed and reads fail, as they do after close().
  virtual net::Task<Result<std::string>> read(std::size_t max) = 0;
  // Keystrokes; the number of bytes written.
  virtual net::Task<Result<std::size_t>> write(std::string data) = 0;
  // Fails with "terminal size is outside the supported range" for a side
  // below kMinSide or above kMaxSide.
  virtual net::Task<Result<void>> resize(Size size) = 0;
};

// Starts the shell: "/bin/sh -lc COMMAND" when the trimmed command is not
// empty, otherwise "/bin/bash -l" (or "/bin/sh -l" without bash), with our
// environment plus TERM=xterm-256color and COLORTERM=truecolor, in our
// working directory, on a new pseudo-terminal of the given size (0 rows or
// columns: the defaults). The process is killed when `ctx` ends.
Result<std::shared_ptr<Session>> start(net::asio::any_io_executor executor, const Context& ctx,
                                       std::string_view command, Size size);

}  // namespace korvo::rootshell
