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

class AgentHandlers final : public ConvergenceHandlers {
 public:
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
  void tunnelFrame(const protocol::TunnelWebSocketFrame& frame) override {
    tunnels_->enqueue(frame);
  }
  void tunnelClose(const protocol::TunnelWebSocketClose& request) override {
    tunnels_->close(request);
  }
  void closeTunnels() override { tunnels_->closeAll(); }
  LoopTaker loopTaker(const Context& ctx, std::shared_ptr<ControlWriter> writer) override {
    // The writer holds the connection that holds this function: only a weak
    // hold, or neither is ever freed.
    return [tunnels = tunnels_, loop = loop_, ctx, weakWriter = std::weak_ptr(writer),
            timeout = config_.CommandTimeout](protocol::ManagerMessage& m) {
      return takeOnLoop(tunnels, loop, ctx, weakWriter.lock(), timeout, m);
    };
  }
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
  std::weak_ptr<const AgentShells> shells() const { return shells_; }

 private:
  static void startTunnelRequest(const net::asio::any_io_executor& loop, const Context& ctx,
                                 std::shared_ptr<ControlWriter> writer, Duration timeout,
                                 const protocol::TunnelRequest& request) {
    net::asio::co_spawn(loop, executeTunnelAndReport(ctx, std::move(writer), timeout, request),
                        net::logFailure("tunnel request"));
  }

  static net::Task<bool> takeOnLoop(std::shared_ptr<AgentWebSocketTunnels> tunnels,
                                    net::asio::any_io_executor loop, Context ctx,
                                    std::shared_ptr<ControlWriter> writer, Duration timeout,
                                    protocol::ManagerMessage& m) {
    using In = protocol::InboundType;
    const In type = protocol::inboundType(m.Type);
    if (!protocol::isTunnelMessage(type)) co_return false;
    if (!writer) co_return true;  // the session is over
    switch (type) {
      case In::TunnelRequest:
        if (m.Request) startTunnelRequest(loop, ctx, writer, timeout, *m.Request);
        co_return true;
      case In::TunnelWebSocketOpen:
        if (m.Request) tunnels->open(ctx, writer, timeout, *m.Request);
        co_return true;
      case In::TunnelWebSocketFrame:
        if (m.Frame) co_await tunnels->enqueueFromLoop(std::move(*m.Frame));
        co_return true;
      case In::TunnelWebSocketClose:
        if (m.Close) tunnels->close(*m.Close);
        co_return true;
      default:
        co_return false;
    }
  }

  const Config& config_;
  const net::asio::any_io_executor loop_;
  std::shared_ptr<AgentWebSocketTunnels> tunnels_;
  std::shared_ptr<AgentShells> shells_;
};

}  // namespace korvo::agent
