// The control session's root shells: at most four at once, each a shell on
// a pseudo-terminal whose output goes to the Manager as it comes and which
// takes the Manager's keystrokes, window sizes and close. Every shell runs
// as coroutines on the agent's event loop, where the calls below come from
// the control session's reader.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/control/control_writer.h"
#include "base/context.h"
#include "protocol/remote_access.h"
#include "rootshell/rootshell.h"

namespace korvo::agent {

inline constexpr std::size_t kMaxShells = 4;
inline constexpr std::size_t kMaxShellIDBytes = 128;
inline constexpr std::size_t kShellReadBytes = 32768;
inline constexpr std::size_t kMaxShellInputBytes = 65536;
// Keystrokes waiting for a shell that does not read: beyond this, frames
// are dropped (as a failed write would lose them) instead of held.
inline constexpr std::size_t kMaxShellQueuedInputBytes = 1 << 20;

class AgentShells : public std::enable_shared_from_this<AgentShells> {
 public:
  static std::shared_ptr<AgentShells> create(net::asio::any_io_executor loop);

  // "shell.open": starts the shell, then hands it to a task of its own
  // that lives as long as the shell and reports its opening, output and
  // end.
  void open(const Context& sessionCtx, std::shared_ptr<ControlWriter> writer,
            const protocol::ShellOpen& request);
  // "shell.frame": keystrokes, written in the order they came. Input that
  // is not Base64 or over kMaxShellInputBytes is dropped, and so is input
  // beyond kMaxShellQueuedInputBytes waiting for the shell.
  void input(const protocol::ShellFrame& frame);
  // "shell.resize": applied after the keystrokes that came before it; a
  // size out of range changes nothing.
  void resize(const protocol::ShellResize& request);
  // "shell.close": the shell is killed; its task reports the end.
  void close(const std::string& id);
  // The end of the session: every shell is killed.
  void closeAll();

  std::size_t size() const;

 private:
  struct Open;
  explicit AgentShells(net::asio::any_io_executor loop) : loop_(std::move(loop)) {}
  // Reports the opening (or its refusal), relays the output, and reports
  // and ends the shell.
  static net::Task<void> run(std::shared_ptr<AgentShells> self,
                             std::shared_ptr<ControlWriter> writer, std::string id,
                             std::shared_ptr<Open> open, std::string refusal);
  // Queues keystrokes or a new size for the shell, on the event loop.
  void toShell(const std::string& id, std::string keys, std::optional<rootshell::Size> size);
  static net::Task<void> writeInput(std::shared_ptr<Open> shell);
  // Kills a shell taken out of the table.
  void end(const std::shared_ptr<Open>& shell);

  const net::asio::any_io_executor loop_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Open>> sessions_;
};

}  // namespace korvo::agent
