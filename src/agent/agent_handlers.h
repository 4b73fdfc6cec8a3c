// What a session does with the parent's messages besides commands: the
// desired-state jobs, and remote access (HTTP tunnel requests, WebSocket
// tunnels, root shells).
#pragma once

#include <boost/asio/co_spawn.hpp>

#include "agent/convergence/handlers.h"
#include "agent/shells.h"
#include "agent/tunnels/http_tunnel.h"
#include "agent/tunnels/websocket_tunnels.h"

namespace korvo::agent {

// Sends the parent's remote-access messages to the tables that serve them and leaves the
// desired-state jobs to the base class. WebSocket tunnels and shells live in two shared tables
// made with the session's executor: an open call adds the context and writer, and later frames,
// resizes and closes go to the same table. A plain HTTP tunnel request enters neither table; it
// runs as a detached coroutine of its own.
class AgentHandlers final : public ConvergenceHandlers {
 public:
  // Members are initialised in declaration order, so loop may be moved only into shells_, the last
  // of them; config is kept by reference and must outlive this object.
  AgentHandlers(ConvergenceGate& gate, const Config& config, net::asio::any_io_executor loop)
      : ConvergenceHandlers(gate, config),
        config_(config),
        loop_(loop),
        tunnels_(AgentWebSocketTunnels::create(loop)),
        shells_(AgentShells::create(std::move(loop))) {}

  void tunnelRequest(const Context& ctx, std::shared_ptr<ControlWriter> writer,
                     const protocol::TunnelRequest& request) override {
    startTunnelRequest(loop_, ctx, std::move(writer), config_.CommandTimeout, request);
  }

  void tunnelOpen(const Context& ctx, std::shared_ptr<ControlWriter> writer,
                  const protocol::TunnelRequest& request) override {
    tunnels_->open(ctx, std::move(writer), config_.CommandTimeout, request);
  }
  std::optional<net::Task<void>> tunnelFrame(protocol::TunnelWebSocketFrame frame) override {
    return tunnels_->enqueue(std::move(frame));
  }
  void tunnelClose(const protocol::TunnelWebSocketClose& request) override {
    tunnels_->close(request);
  }
  // Reaches only what tunnels_ holds; requests started by tunnelRequest are not among them.
  void closeTunnels() override { tunnels_->closeAll(); }
  void shellOpen(const Context& ctx, std::shared_ptr<ControlWriter> writer,
                 const protocol::ShellOpen& request) override {
    shells_->open(ctx, std::move(writer), request);
  }
  void shellFrame(const protocol::ShellFrame& frame) override { shells_->input(frame); }
  void shellResize(const protocol::ShellResize& request) override { shells_->resize(request); }
  void shellClose(const protocol::ShellClose& request) override { shells_->close(request.ID); }
  void closeShells() override { shells_->closeAll(); }

  // The session's tables, for the metrics.
  std::weak_ptr<const AgentWebSocketTunnels> tunnels() const { return tunnels_; }
  // Weak, so that a scrape cannot keep a finished session's table alive; the metrics show 0 once
  // it is gone.
  std::weak_ptr<const AgentShells> shells() const { return shells_; }

 private:
  static void startTunnelRequest(const net::asio::any_io_executor& loop, const Context& ctx,
                                 std::shared_ptr<ControlWriter> writer, Duration timeout,
                                 const protocol::TunnelRequest& request) {
    // Nothing here keeps a handle to the coroutine, so a failure that escapes it ends up in the
    // logFailure handler.
    net::asio::co_spawn(loop, executeTunnelAndReport(ctx, std::move(writer), timeout, request),
                        net::logFailure("tunnel request"));
  }

  const Config& config_;
  const net::asio::any_io_executor loop_;
  std::shared_ptr<AgentWebSocketTunnels> tunnels_;
  std::shared_ptr<AgentShells> shells_;
};

}  // namespace korvo::agent
