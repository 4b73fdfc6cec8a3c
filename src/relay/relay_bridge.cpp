// The control session bridge: one downstream WebSocket from an agent, and
// in the node's name a WebSocket of the relay's own to the parent that may
// come and go. One coroutine (the bridge) writes both connections and owns
// the session; reader coroutines hand it what arrives through two bounded
// queues. Everything of a session runs on its connection's strand.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <deque>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/logger.h"
#include "base/strings.h"
#include "protocol/events.h"
#include "protocol/message_types.h"
#include "relay/relay_events.h"
#include "relay/relay_server.h"
#include "transport/websocket.h"

namespace korvo::relay {
namespace {

namespace asio = net::asio;
using Clock = std::chrono::steady_clock;
using transport::WebSocket;

// How long a closing handshake may take before the connection is cut.
constexpr Duration kCloseLimit = std::chrono::seconds(5);
constexpr Duration kRedialAfterFailedDial = std::chrono::seconds(2);
constexpr Duration kRedialAfterLostConnection = std::chrono::seconds(1);
// A silent parent connection is pinged after half of this and given up
// after all of it.
constexpr Duration kParentIdleLimit = std::chrono::seconds(60);

constexpr std::string_view kRejectedText = "upstream rejected node credential";

Error rejection(const transport::WebSocketRefusal& refusal) {
  std::string text = std::string(kRejectedText) + ": status " + std::to_string(refusal.status);
  const std::string_view body =
      trimSpace(std::string_view(refusal.body).substr(0, kMaxRejectionBody));
  if (!body.empty()) text += ": " + std::string(body);
  return Error(text);
}

bool isRejection(const Error& e) { return e.message().starts_with(kRejectedText); }

}  // namespace

// One message from a reader, or the error that ended it.
struct RelayWSMessage {
  std::uint64_t conn = 0;  // the upstream connection it came from; 0 downstream
  std::string raw;
  std::optional<Error> err;
};

// What the bridge and its readers share. Only code on the session's strand
// touches it.
struct BridgeSession {
  explicit BridgeSession(const asio::any_io_executor& executor)
      : wake(executor), downSpace(executor), upSpace(executor) {}

  // Wakes the bridge when an item arrives (its expiry is the redial time).
  asio::steady_timer wake;
  std::deque<RelayWSMessage> down, up;
  // Wakes readers that wait for room in their queue.
  asio::steady_timer downSpace, upSpace;
  bool ended = false;
  bool downReaderDone = false;
  std::shared_ptr<WebSocket> upstream;  // the current parent connection
};

namespace {

// Reads whole messages into `queue` until a read fails or the session ends;
// the failure is queued too. A full queue holds the reader up.
net::Task<void> readMessages(std::shared_ptr<BridgeSession> s, std::shared_ptr<WebSocket> socket,
                             bool fromParent, std::uint64_t conn) {
  auto& queue = fromParent ? s->up : s->down;
  auto& space = fromParent ? s->upSpace : s->downSpace;
  for (;;) {
    auto message = co_await socket->read();
    while (!s->ended && queue.size() >= kRelayMessageQueue) {
      space.expires_at(Clock::time_point::max());
      (void)co_await space.async_wait(net::kNoThrow);
    }
    if (s->ended) break;
    RelayWSMessage item{conn, {}, {}};
    if (message) {
      item.raw = std::move(message->data);
    } else {
      item.err = message.error();
    }
    queue.push_back(std::move(item));
    s->wake.cancel();
    if (!message) break;
  }
  if (!fromParent) {
    s->downReaderDone = true;
    s->wake.cancel();
  }
}

// Takes the oldest item of a queue and lets its reader go on.
RelayWSMessage take(std::deque<RelayWSMessage>& queue, asio::steady_timer& space) {
  RelayWSMessage item = std::move(queue.front());
  queue.pop_front();
  space.cancel();
  return item;
}

}  // namespace

net::Task<void> Relay::connect(transport::ServerExchange& ex, const Context& ctx) {
  const std::string rawQuery = ex.rawQuery();
  const std::string nodeID = transport::queryValue(rawQuery, "node_id");
  const std::string credential = bearer(ex.request()[boost::beast::http::field::authorization]);
  auto node = state_->node(nodeID);
  if (!node || !state_->validCredential(nodeID, credential)) {
    co_await writeJSONError(ex, 401, "valid node credential is required");
    co_return;
  }
  const std::string epochText(trimSpace(transport::queryValue(rawQuery, "assignment_epoch")));
  if (!epochText.empty()) {
    std::int64_t epoch = 0;
    const auto [end, ec] =
        std::from_chars(epochText.data(), epochText.data() + epochText.size(), epoch);
    if (ec != std::errc() || end != epochText.data() + epochText.size() ||
        epoch != node->AssignmentEpoch) {
      co_await writeJSONError(ex, 409, "controller assignment epoch is stale");
      co_return;
    }
  } else if (!node->ControllerNodeID.empty()) {
    co_await writeJSONError(ex, 409, "assignment_epoch is required");
    co_return;
  }

  auto accepted = co_await ex.acceptWebSocket("", kMaxRelayMessage);
  if (!accepted) co_return;
  std::shared_ptr<WebSocket> down = std::move(*accepted);
  auto session = std::make_shared<BridgeSession>(down->executor());
  auto ended = co_await bridge(ctx, std::move(*node), session, down);
  if (!ended && !isError(ended.error(), kCanceled)) {
    log::warn("downstream relay ended", {{"node_id", nodeID}, {"err", ended.error()}});
  }
  co_await transport::closeWithin(down, 1000, "", kCloseLimit);
  // The reader holds the connection; the server lets go of it only once
  // the reader is done.
  while (!session->downReaderDone) {
    session->wake.expires_at(Clock::time_point::max());
    (void)co_await session->wake.async_wait(net::kNoThrow);
  }
}

net::Task<Result<void>> Relay::bridge(const Context& ctx, RelayNode node,
                                      std::shared_ptr<BridgeSession> s,
                                      std::shared_ptr<WebSocket> down) {
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, readMessages(s, down, false, 0),
                 net::logFailure("relay downstream reader"));
  // The end of the context wakes the bridge, and cuts a parent connection
  // that a write may be stuck on.
  net::CancelGuard guard(ctx, executor, [s] {
    s->wake.cancel();
    if (s->upstream) s->upstream->abort();
  });

  std::optional<Clock::time_point> dialAt = Clock::now();
  std::uint64_t connSerial = 0;
  const auto dropUpstream = [&](std::string_view reason, Duration redial) {
    asio::co_spawn(executor, transport::closeWithin(s->upstream, 1001, std::string(reason), kCloseLimit),
                   net::logFailure("relay parent close"));
    s->upstream.reset();
    dialAt = Clock::now() + redial;
  };

  Result<void> outcome;
  for (const std::string& m : node.Desired) {
    if (auto w = co_await down->write(m, false); !w) {
      outcome = fail(w.error());
      break;
    }
  }
  bool parentFirst = false;
  while (outcome) {
    if (auto e = ctx.err()) {
      outcome = fail(*e);
      break;
    }
    // When both queues hold items they take turns.
    const bool fromParent = !s->up.empty() && (s->down.empty() || parentFirst);
    if (fromParent) {
      parentFirst = false;
      RelayWSMessage item = take(s->up, s->upSpace);
      if (item.conn != connSerial || !s->upstream) continue;
      if (item.err) {
        dropUpstream("parent unavailable", kRedialAfterLostConnection);
        continue;
      }
      // One look at the header serves both queues: only an acknowledgement
      // changes the outbox, only a desired-state type can have a cache key.
      if (auto h = decodeRelayEventHeader(item.raw)) {
        if (h->type == protocol::kTypeEventAck && protocol::isWellFormedEventID(h->eventID)) {
          state_->acknowledge(node.NodeID, h->eventID);
        } else if (h->type.starts_with("desired.")) {
          state_->cacheDesired(node.NodeID, item.raw);
        }
      }
      if (auto w = co_await down->write(std::move(item.raw), false); !w) outcome = fail(w.error());
      continue;
    }
    if (!s->down.empty()) {
      parentFirst = true;
      RelayWSMessage item = take(s->down, s->downSpace);
      if (item.err) {
        outcome = fail(*item.err);
        break;
      }
      auto persisted = co_await state_->persistEvent(node.NodeID, std::move(item.raw));
      if (!persisted) {
        log::error("persist downstream durable event",
                   {{"node_id", node.NodeID}, {"err", persisted.error()}});
        outcome = fail(persisted.error());
        break;
      }
      if (s->upstream) {
        auto up = s->upstream;
        if (auto w = co_await up->write(std::move(persisted->message), false); !w) {
          if (s->upstream == up) dropUpstream("parent unavailable", kRedialAfterLostConnection);
        }
      }
      continue;
    }
    if (dialAt && Clock::now() >= *dialAt) {
      auto dialed = co_await dialUpstream(ctx, node);
      if (!dialed) {
        if (isRejection(dialed.error())) {
          co_await state_->forget(node.NodeID);
          outcome = fail(dialed.error());
          break;
        }
        dialAt = Clock::now() + kRedialAfterFailedDial;
        continue;
      }
      dialAt.reset();
      s->upstream = std::move(*dialed);
      asio::co_spawn(executor, readMessages(s, s->upstream, true, ++connSerial),
                     net::logFailure("relay parent reader"));
      // What the parent has not acknowledged goes first, oldest first.
      auto stored = state_->outbox(node.NodeID);
      std::optional<Error> flushed;
      if (!stored) flushed = Error("relay node no longer exists");
      for (std::size_t i = 0; stored && !flushed && i < stored->size(); ++i) {
        auto up = s->upstream;
        if (auto w = co_await up->write(std::move((*stored)[i]), false); !w) flushed = w.error();
      }
      if (flushed && s->upstream) dropUpstream("parent unavailable", kRedialAfterLostConnection);
      continue;
    }
    s->wake.expires_at(dialAt.value_or(Clock::time_point::max()));
    (void)co_await s->wake.async_wait(net::kNoThrow);
  }

  s->ended = true;
  s->downSpace.cancel();
  s->upSpace.cancel();
  if (s->upstream) {
    asio::co_spawn(executor,
                   transport::closeWithin(s->upstream, 1001, "relay session ended", kCloseLimit),
                   net::logFailure("relay parent close"));
    s->upstream.reset();
  }
  co_return outcome;
}

net::Task<Result<std::shared_ptr<WebSocket>>> Relay::dialUpstream(const Context& ctx,
                                                                  const RelayNode& node) {
  const auto& up = settings_.upstream;
  std::string url = (up.scheme == "https" ? "wss://" : "ws://") + up.authority() +
                    std::string(kConnectPath) +
                    "?node_id=" + transport::escapeQueryComponent(node.NodeID) +
                    "&assignment_epoch=" + std::to_string(node.AssignmentEpoch);
  transport::WebSocketDialOptions options;
  options.dial.tls = proxy_->tls();
  options.dial.proxy = proxy_->proxy();
  options.headers.emplace_back("Authorization", "Bearer " + node.ConnectionToken);
  if (!node.ControllerNodeID.empty()) {
    options.headers.emplace_back("X-Korvo-Controller-Node-ID", node.ControllerNodeID);
  }
  options.readLimit = kMaxRelayMessage;
  options.idleTimeout = kParentIdleLimit;
  auto dialed = co_await transport::dialWebSocket(ctx, url, std::move(options));
  if (dialed.socket) co_return std::shared_ptr<WebSocket>(std::move(dialed.socket));
  if (dialed.refused) {
    const int status = dialed.refused->status;
    if (status == 401 || status == 403 || status == 404 || status == 409) {
      co_return fail(rejection(*dialed.refused));
    }
  }
  co_return fail(dialed.error.value_or(Error("websocket dial failed")));
}

}  // namespace korvo::relay
