#include "agent/tunnels/websocket_tunnels.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>
#include <deque>
#include <utility>

#include "agent/tunnels/http_tunnel.h"
#include "base/encoding.h"
#include "base/logger.h"
#include "protocol/messages.h"
#include "transport/websocket.h"

namespace korvo::agent {

namespace asio = net::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kMaxDialTimeout = 15s;
constexpr auto kQueueWait = 5s;
constexpr auto kPanelCloseLimit = 5s;
constexpr std::size_t kMaxCloseReason = 120;
constexpr std::string_view kBackpressure = "tunnel backpressure limit exceeded";

constexpr std::string_view kHandshakeHeaders[] = {"Connection",
                                                  "Upgrade",
                                                  "Sec-Websocket-Key",
                                                  "Sec-Websocket-Version",
                                                  "Sec-Websocket-Extensions",
                                                  "Sec-Websocket-Protocol"};

std::int64_t panelCloseCode(std::int64_t code) {
  return code >= 1000 && code <= 4999 ? code : 1000;
}

// The panel's WebSocket URL for the request, or why there is none.
Result<std::string> panelURL(const protocol::TunnelRequest& request) {
  auto url = panelRequestURL(request);
  if (!url) return fail(url.error());
  url->set_scheme(url->scheme() == "https" ? "wss" : "ws");
  return std::string(url->buffer());
}

}  // namespace

Duration tunnelDialTimeout(Duration commandTimeout) {
  if (commandTimeout > Duration(0) && commandTimeout <= kMaxDialTimeout) return commandTimeout;
  return kMaxDialTimeout;
}

// One open tunnel, touched on the event loop: by the control session's
// reader, which queues frames, and by the tunnel's writer.
struct AgentWebSocketTunnels::Tunnel {
  Tunnel(std::string tunnelID, std::shared_ptr<transport::WebSocket> socket,
         std::shared_ptr<ControlWriter> controlWriter, const asio::any_io_executor& loop,
         Duration panelWriteLimit)
      : id(std::move(tunnelID)),
        conn(std::move(socket)),
        writer(std::move(controlWriter)),
        wake(loop),
        watchdog(loop),
        writeLimit(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            panelWriteLimit)) {}

  // Signals the end; the writer and waiting senders give up. True only
  // for the call that stopped it.
  bool stop() {
    {
      std::lock_guard lock(mu);
      if (stopped) return false;
      stopped = true;
    }
    wakeWriter();
    return true;
  }
  // Also wakes a sender on the loop that waits for room.
  void wakeWriter() {
    asio::post(wake.get_executor(), [weak = self] {
      auto t = weak.lock();
      if (!t) return;
      t->wake.cancel();
      std::lock_guard lock(t->mu);
      if (t->loopSender != nullptr) t->loopSender->cancel();
    });
  }

  const std::string id;
  const std::shared_ptr<transport::WebSocket> conn;
  const std::shared_ptr<ControlWriter> writer;  // the session's, for reports
  asio::steady_timer wake;                      // the writer waits on it for frames
  std::weak_ptr<Tunnel> self;
  std::mutex mu;
  asio::steady_timer* loopSender = nullptr;  // a sender on the loop waits on it
  std::deque<protocol::TunnelWebSocketFrame> writes;
  bool writerWaiting = false;  // the writer found no frame and waits on `wake`
  bool stopped = false;
  // The panel write limit, the writer's alone: one timer armed as a write
  // starts when no check is due, instead of a timer set and cancelled for
  // every message.
  asio::steady_timer watchdog;
  const std::chrono::steady_clock::duration writeLimit;
  std::chrono::steady_clock::time_point writeStarted;
  bool watchArmed = false;
  bool writing = false;
};

std::shared_ptr<AgentWebSocketTunnels> AgentWebSocketTunnels::create(asio::any_io_executor loop,
                                                                     Duration panelWriteLimit) {
  return std::shared_ptr<AgentWebSocketTunnels>(
      new AgentWebSocketTunnels(std::move(loop), panelWriteLimit));
}

std::size_t AgentWebSocketTunnels::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void AgentWebSocketTunnels::open(const Context& sessionCtx, std::shared_ptr<ControlWriter> writer,
                                 Duration commandTimeout, const protocol::TunnelRequest& request) {
  asio::co_spawn(loop_,
                 run(shared_from_this(), sessionCtx, std::move(writer), commandTimeout, request),
                 net::logFailure("websocket tunnel"));
}

net::Task<void> AgentWebSocketTunnels::run(std::shared_ptr<AgentWebSocketTunnels> self,
                                           Context sessionCtx,
                                           std::shared_ptr<ControlWriter> writer,
                                           Duration commandTimeout,
                                           protocol::TunnelRequest request) {
  const std::string id = request.ID;
  // The dial.
  std::shared_ptr<transport::WebSocket> conn;
  std::string dialError;
  auto url = panelURL(request);
  if (!url) {
    dialError = url.error().message();
  } else {
    transport::WebSocketDialOptions options;
    options.dial.proxy = transport::ProxySettings{};
    for (const auto& [name, values] : request.Headers) {
      bool handshake = false;
      for (std::string_view h : kHandshakeHeaders)
        handshake = handshake || boost::beast::iequals(name, h);
      if (handshake) continue;
      for (const auto& v : values) options.headers.emplace_back(name, v);
    }
    options.subprotocols = request.Subprotocols;
    options.readLimit = kMaxTunnelMessage;
    options.handshakeTimeout = tunnelDialTimeout(commandTimeout);
    auto dialed = co_await transport::dialWebSocket(sessionCtx, *url, std::move(options));
    if (dialed.socket) {
      conn = std::move(dialed.socket);
    } else {
      const std::string text = dialed.error.value_or(Error("websocket dial failed")).message();
      dialError = dialed.refused ? "Korvo panel WebSocket status " +
                                       std::to_string(dialed.refused->status) + ": " + text
                                 : text;
    }
  }
  if (!conn) {
    JsonFields refused = protocol::tunnelWebSocketOpenedMessage({id, "", dialError});
    (void)co_await writer->writeFromLoop(std::move(refused));
    co_return;
  }

  auto tunnel = std::make_shared<Tunnel>(id, conn, writer, self->loop_, self->panelWriteLimit_);
  tunnel->self = tunnel;
  {
    std::lock_guard lock(self->mu_);
    // The session cancels its context before closeAll empties the table:
    // a dial that ends after that must not enter a table nobody closes.
    if (sessionCtx.done()) {
      self->end(tunnel, 1001, "Agent control connection closed");
      co_return;
    }
    if (auto it = self->sessions_.find(id); it != self->sessions_.end()) {
      self->end(it->second, 1008, "duplicate tunnel ID");
    }
    self->sessions_[id] = tunnel;
  }
  JsonFields opened = protocol::tunnelWebSocketOpenedMessage({id, conn->subprotocol(), ""});
  if (auto sent = co_await writer->writeFromLoop(std::move(opened)); !sent) {
    self->remove(id, tunnel);
    self->end(tunnel, 1011, "cannot acknowledge tunnel");
    co_return;
  }
  asio::co_spawn(self->loop_, writeLoop(tunnel, sessionCtx), net::logFailure("tunnel writer"));

  // The panel's messages go to the Manager as they come.
  for (;;) {
    auto message = co_await conn->read();
    if (!message) {
      const auto info = conn->closeInfo();
      const std::int64_t code = panelCloseCode(info ? info->code : -1);
      JsonFields closed =
          protocol::tunnelWebSocketCloseMessage({id, code, "local Korvo WebSocket closed"});
      (void)co_await writer->writeFromLoop(std::move(closed));
      break;
    }
    JsonFields frame = protocol::tunnelWebSocketFrameMessage(
        id, message->binary ? protocol::kBinaryMessage : protocol::kTextMessage, message->data);
    if (auto sent = co_await writer->writeFromLoop(std::move(frame)); !sent) break;
  }
  self->remove(id, tunnel);
  self->end(tunnel, 1000, "");
}

net::Task<void> AgentWebSocketTunnels::writeLoop(std::shared_ptr<Tunnel> tunnel,
                                                 Context sessionCtx) {
  // No check stays due for a writer that has gone.
  struct Disarm {
    Tunnel& tunnel;
    ~Disarm() { tunnel.watchdog.cancel(); }
  } disarm{*tunnel};
  for (;;) {
    std::optional<protocol::TunnelWebSocketFrame> next;
    bool more = false;
    {
      std::lock_guard lock(tunnel->mu);
      if (tunnel->stopped || sessionCtx.done()) co_return;
      if (!tunnel->writes.empty()) {
        next = std::move(tunnel->writes.front());
        tunnel->writes.pop_front();
        more = !tunnel->writes.empty();
      } else {
        tunnel->writerWaiting = true;
      }
    }
    if (!next) {
      tunnel->wake.expires_at(asio::steady_timer::time_point::max());
      (void)co_await tunnel->wake.async_wait(net::kNoThrow);
      continue;
    }
    {
      std::lock_guard lock(tunnel->mu);
      if (tunnel->loopSender != nullptr) tunnel->loopSender->cancel();
    }
    auto data = base64DecodeString(next->DataBase64);
    std::int64_t refusal = 0;
    std::string reason;
    if (!data || data->size() > kMaxTunnelMessage) {
      refusal = 1007;
      reason = "invalid tunneled frame";
    } else if (next->MessageType != protocol::kTextMessage &&
               next->MessageType != protocol::kBinaryMessage) {
      refusal = 1003;
      reason = "unsupported tunneled frame type";
    }
    if (refusal != 0) {
      JsonFields closing = protocol::tunnelWebSocketCloseMessage({tunnel->id, refusal, reason});
      (void)co_await tunnel->writer->writeFromLoop(std::move(closing));
      if (tunnel->stop()) {
        auto conn = tunnel->conn;
        co_await transport::closeWithin(conn, static_cast<std::uint16_t>(refusal),
                                        std::move(reason), kPanelCloseLimit);
      }
      co_return;
    }
    tunnel->writing = true;
    tunnel->writeStarted = std::chrono::steady_clock::now();
    if (!tunnel->watchArmed) watchWrite(tunnel, tunnel->writeStarted + tunnel->writeLimit);
    std::string payload = std::move(*data);
    const bool binary = next->MessageType == protocol::kBinaryMessage;
    // The last frame that waits leaves at once; earlier ones gather with it.
    auto written = co_await tunnel->conn->write(
        std::move(payload), binary,
        more ? transport::WebSocket::Send::kWithThisTurn : transport::WebSocket::Send::kNow);
    tunnel->writing = false;
    if (!written) {
      log::warn("write Korvo panel WebSocket",
                {{"tunnel_id", tunnel->id}, {"err", written.error()}});
      co_return;
    }
  }
}

void AgentWebSocketTunnels::watchWrite(const std::shared_ptr<Tunnel>& tunnel,
                                       std::chrono::steady_clock::time_point due) {
  tunnel->watchArmed = true;
  tunnel->watchdog.expires_at(due);
  tunnel->watchdog.async_wait([weak = tunnel->self](boost::system::error_code ec) {
    const auto t = weak.lock();
    if (!t) return;
    t->watchArmed = false;
    if (ec || !t->writing) return;
    // A later write may be the one in progress: it gets its own limit.
    const auto limit = t->writeStarted + t->writeLimit;
    if (std::chrono::steady_clock::now() < limit) {
      watchWrite(t, limit);
      return;
    }
    t->conn->abort();
  });
}

std::shared_ptr<AgentWebSocketTunnels::Tunnel> AgentWebSocketTunnels::find(
    const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it != sessions_.end() ? it->second : nullptr;
}

std::optional<net::Task<void>> AgentWebSocketTunnels::enqueue(
    protocol::TunnelWebSocketFrame frame) {
  std::shared_ptr<Tunnel> tunnel = find(frame.ID);
  if (!tunnel) return std::nullopt;
  bool full = false;
  bool wake = false;
  {
    std::lock_guard lock(tunnel->mu);
    if (tunnel->stopped) return std::nullopt;
    full = tunnel->writes.size() >= kTunnelQueueFrames;
    if (!full) {
      tunnel->writes.push_back(std::move(frame));
      wake = std::exchange(tunnel->writerWaiting, false);
    }
  }
  if (wake) tunnel->wake.cancel();  // on the loop, like the writer
  if (!full) return std::nullopt;
  return waitForRoom(shared_from_this(), std::move(tunnel), std::move(frame));
}

net::Task<void> AgentWebSocketTunnels::waitForRoom(std::shared_ptr<AgentWebSocketTunnels> self,
                                                   std::shared_ptr<Tunnel> tunnel,
                                                   protocol::TunnelWebSocketFrame frame) {
  asio::steady_timer room(self->loop_);
  // The writer and stop() wake this sender through `loopSender` while it
  // waits; it is cleared on every way out, before `room` is gone.
  struct Registration {
    Tunnel& tunnel;
    ~Registration() {
      std::lock_guard lock(tunnel.mu);
      tunnel.loopSender = nullptr;
    }
  } registration{*tunnel};
  const auto deadline = asio::steady_timer::clock_type::now() + kQueueWait;
  for (;;) {
    bool wake = false;
    bool wait = false;
    {
      std::lock_guard lock(tunnel->mu);
      if (tunnel->stopped) co_return;
      if (tunnel->writes.size() < kTunnelQueueFrames) {
        tunnel->writes.push_back(std::move(frame));
        wake = std::exchange(tunnel->writerWaiting, false);
      } else {
        wait = asio::steady_timer::clock_type::now() < deadline;
        tunnel->loopSender = wait ? &room : nullptr;
        if (!wait) break;
      }
    }
    if (!wait) {
      if (wake) tunnel->wake.cancel();  // on the loop, like the writer
      co_return;
    }
    room.expires_at(deadline);
    (void)co_await room.async_wait(net::kNoThrow);
  }
  JsonFields closing =
      protocol::tunnelWebSocketCloseMessage({frame.ID, 1008, std::string(kBackpressure)});
  (void)co_await tunnel->writer->writeFromLoop(std::move(closing));
  self->close(protocol::TunnelWebSocketClose{frame.ID, 1008, std::string(kBackpressure)});
}

void AgentWebSocketTunnels::close(const protocol::TunnelWebSocketClose& request) {
  std::shared_ptr<Tunnel> tunnel;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(request.ID); it != sessions_.end()) {
      tunnel = std::move(it->second);
      sessions_.erase(it);
    }
  }
  if (!tunnel) return;
  end(tunnel, panelCloseCode(request.StatusCode), request.Reason.substr(0, kMaxCloseReason));
}

void AgentWebSocketTunnels::closeAll() {
  std::map<std::string, std::shared_ptr<Tunnel>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(sessions_);
  }
  for (const auto& [id, tunnel] : all) end(tunnel, 1001, "Agent control connection closed");
}

void AgentWebSocketTunnels::remove(const std::string& id, const std::shared_ptr<Tunnel>& tunnel) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end() && it->second == tunnel) {
    sessions_.erase(it);
  }
}

void AgentWebSocketTunnels::end(const std::shared_ptr<Tunnel>& tunnel, std::int64_t code,
                                std::string reason) {
  if (!tunnel->stop()) return;
  asio::co_spawn(loop_,
                 transport::closeWithin(tunnel->conn, static_cast<std::uint16_t>(code),
                                        std::move(reason), kPanelCloseLimit),
                 net::logFailure("close tunnel"));
}

}  // namespace korvo::agent
