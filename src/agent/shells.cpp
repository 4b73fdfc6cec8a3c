#include "agent/shells.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <deque>

#include "base/encoding.h"
#include "protocol/messages.h"

namespace korvo::agent {

namespace asio = net::asio;
using namespace std::chrono_literals;

// How long the end of a shell's output waits for its exit status.
constexpr Duration kShellResultWait = 1s;

// What the Manager sends a shell: keystrokes, or a new window size.
struct ShellInput {
  std::string keys;
  std::optional<rootshell::Size> size;
};

// One open shell. Its input queue is touched only on the event loop.
struct AgentShells::Open {
  std::shared_ptr<rootshell::Session> shell;
  Context ctx;  // ending it kills the shell
  std::deque<ShellInput> input;
  std::size_t queuedBytes = 0;  // keystrokes in `input`
  bool writing = false;
};

std::shared_ptr<AgentShells> AgentShells::create(asio::any_io_executor loop) {
  return std::shared_ptr<AgentShells>(new AgentShells(std::move(loop)));
}

std::size_t AgentShells::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void AgentShells::open(const Context& sessionCtx, std::shared_ptr<ControlWriter> writer,
                       const protocol::ShellOpen& request) {
  const std::string& id = request.ID;
  if (id.empty() || id.size() > kMaxShellIDBytes) return;
  // The capacity test, the start and the registration are one step, taken
  // here on the read loop, so that keystrokes that follow the opening find
  // the shell.
  std::shared_ptr<Open> open;
  std::string refusal;
  {
    std::lock_guard lock(mu_);
    if (sessions_.size() >= kMaxShells || sessions_.contains(id)) {
      refusal = "Agent shell capacity is exhausted";
    } else {
      Context shellCtx = sessionCtx.child();
      auto started = rootshell::start(loop_, shellCtx, request.Command,
                                      rootshell::Size{request.Rows, request.Cols});
      if (!started) {
        shellCtx.cancel();
        refusal = started.error().message();
      } else {
        open = std::make_shared<Open>(Open{std::move(*started), shellCtx, {}, false});
        sessions_.emplace(id, open);
      }
    }
  }
  asio::co_spawn(loop_, run(shared_from_this(), std::move(writer), id, std::move(open), refusal),
                 net::logFailure("shell session"));
}

net::Task<void> AgentShells::run(std::shared_ptr<AgentShells> self,
                                 std::shared_ptr<ControlWriter> writer, std::string id,
                                 std::shared_ptr<Open> open, std::string refusal) {
  // Messages are named before they are awaited: g++ 12 destroys
  // temporaries of an awaited expression twice.
  JsonFields opened = protocol::shellOpenedMessage(protocol::ShellOpened{id, refusal});
  auto acknowledged = co_await writer->writeFromLoop(std::move(opened));
  if (!open) co_return;
  if (!acknowledged) {
    self->close(id);
    co_return;
  }

  // Output as it comes, one frame per read.
  for (;;) {
    auto chunk = co_await open->shell->read(kShellReadBytes);
    if (!chunk) break;
    JsonFields frame = protocol::shellFrameMessage(protocol::ShellFrame{id, base64Encode(*chunk)});
    auto sent = co_await writer->writeFromLoop(std::move(frame));
    if (!sent) break;
  }
  auto result = co_await open->shell->done(kShellResultWait);
  protocol::ShellClose report{id, -1, ""};
  if (result) {
    report.ExitCode = result->ExitCode;
    if (result->Err) report.Reason = result->Err->message();
  }
  JsonFields closing = protocol::shellCloseMessage(report);
  (void)co_await writer->writeFromLoop(std::move(closing));
  {
    std::lock_guard lock(self->mu_);
    if (auto it = self->sessions_.find(id); it != self->sessions_.end() && it->second == open) {
      self->sessions_.erase(it);
    }
  }
  open->ctx.cancel();
  (void)co_await open->shell->close();
}

void AgentShells::input(const protocol::ShellFrame& frame) {
  auto keys = base64DecodeString(frame.DataBase64);
  if (!keys || keys->size() > kMaxShellInputBytes) return;
  toShell(frame.ID, std::move(*keys), std::nullopt);
}

void AgentShells::resize(const protocol::ShellResize& request) {
  toShell(request.ID, std::string(), rootshell::Size{request.Rows, request.Cols});
}

void AgentShells::toShell(const std::string& id, std::string keys,
                          std::optional<rootshell::Size> size) {
  std::shared_ptr<Open> open;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) open = it->second;
  }
  if (!open) return;
  // One queue for both, so that a size applies after the keystrokes that
  // came before it.
  asio::post(loop_, [loop = loop_, open, in = ShellInput{std::move(keys), size}]() mutable {
    if (open->queuedBytes + in.keys.size() > kMaxShellQueuedInputBytes) return;
    open->queuedBytes += in.keys.size();
    open->input.push_back(std::move(in));
    if (open->writing) return;
    open->writing = true;
    asio::co_spawn(loop, writeInput(open), net::logFailure("shell input"));
  });
}

net::Task<void> AgentShells::writeInput(std::shared_ptr<Open> open) {
  while (!open->input.empty()) {
    ShellInput in = std::move(open->input.front());
    open->input.pop_front();
    open->queuedBytes -= in.keys.size();
    // A failed or partial write, or a size out of range, is not reported:
    // the shell's end is.
    if (in.size) {
      (void)co_await open->shell->resize(*in.size);
    } else {
      (void)co_await open->shell->write(std::move(in.keys));
    }
  }
  open->writing = false;
}

void AgentShells::close(const std::string& id) {
  std::shared_ptr<Open> open;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      open = std::move(it->second);
      sessions_.erase(it);
    }
  }
  if (open) end(open);
}

void AgentShells::closeAll() {
  std::map<std::string, std::shared_ptr<Open>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(sessions_);
  }
  for (const auto& [id, open] : all) end(open);
}

void AgentShells::end(const std::shared_ptr<Open>& open) {
  open->ctx.cancel();
  asio::co_spawn(
      loop_,
      [](std::shared_ptr<Open> o) -> net::Task<void> { (void)co_await o->shell->close(); }(open),
      net::logFailure("shell close"));
}

}  // namespace korvo::agent
