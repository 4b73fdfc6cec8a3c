// WebSocket tunnels: live WebSockets between the Manager's users and the
// Korvo panel on this host's loopback interface, carried over the control
// session. Each tunnel has a reader and a writer coroutine on the agent's
// event loop; the Manager's frames reach the writer through a bounded
// queue, filled by the control session's reader.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/control/control_writer.h"
#include "base/context.h"
#include "protocol/remote_access.h"
#include "transport/net.h"

namespace korvo::agent {

inline constexpr std::size_t kTunnelQueueFrames = 256;
inline constexpr std::size_t kMaxTunnelMessage = 16u << 20;
// A panel that takes no more of a message for this long loses its
// connection.
inline constexpr Duration kPanelWriteLimit = std::chrono::seconds(30);

// The time a panel dial may take: the command time-out when it lies
// within (0, 15 s], otherwise 15 s.
Duration tunnelDialTimeout(Duration commandTimeout);

class AgentWebSocketTunnels : public std::enable_shared_from_this<AgentWebSocketTunnels> {
 public:
  static std::shared_ptr<AgentWebSocketTunnels> create(net::asio::any_io_executor loop,
                                                       Duration panelWriteLimit = kPanelWriteLimit);

  // "tunnel.websocket.open": dials the panel in a task that then reads
  // from it for as long as the tunnel lives.
  void open(const Context& sessionCtx, std::shared_ptr<ControlWriter> writer,
            Duration commandTimeout, const protocol::TunnelRequest& request);
  // "tunnel.websocket.frame", on the event loop: queued for the tunnel's
  // writer at once while its queue has room. A full queue gives the task
  // the caller (the session's reader) awaits: it holds the caller up to
  // 5 s for room, then closes the tunnel for backpressure.
  std::optional<net::Task<void>> enqueue(protocol::TunnelWebSocketFrame frame);
  // "tunnel.websocket.close": the panel connection is closed with the
  // Manager's code and reason; the tunnel's reader reports the end.
  void close(const protocol::TunnelWebSocketClose& request);
  // The end of the session: every tunnel closed with 1001.
  void closeAll();

  std::size_t size() const;

 private:
  struct Tunnel;
  AgentWebSocketTunnels(net::asio::any_io_executor loop, Duration panelWriteLimit)
      : loop_(std::move(loop)), panelWriteLimit_(panelWriteLimit) {}
  static net::Task<void> run(std::shared_ptr<AgentWebSocketTunnels> self, Context sessionCtx,
                             std::shared_ptr<ControlWriter> writer, Duration commandTimeout,
                             protocol::TunnelRequest request);
  static net::Task<void> waitForRoom(std::shared_ptr<AgentWebSocketTunnels> self,
                                     std::shared_ptr<Tunnel> tunnel,
                                     protocol::TunnelWebSocketFrame frame);
  static net::Task<void> writeLoop(std::shared_ptr<Tunnel> tunnel, Context sessionCtx);
  // Arms the tunnel's write limit for `due`.
  static void watchWrite(const std::shared_ptr<Tunnel>& tunnel,
                         std::chrono::steady_clock::time_point due);
  // Drops the entry for `id` if it still holds `tunnel`.
  void remove(const std::string& id, const std::shared_ptr<Tunnel>& tunnel);
  std::shared_ptr<Tunnel> find(const std::string& id) const;
  // Tells the Manager and closes the tunnel, whose queue stayed full.
  void closeForBackpressure(const std::string& id);
  // Stops the tunnel and closes its panel connection (once).
  void end(const std::shared_ptr<Tunnel>& tunnel, std::int64_t code, std::string reason);

  const net::asio::any_io_executor loop_;
  const Duration panelWriteLimit_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Tunnel>> sessions_;
};

}  // namespace korvo::agent
