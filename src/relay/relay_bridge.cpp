// The control session bridge: one downstream WebSocket from an agent, and
// in the node's name a WebSocket of the relay's own to the parent that may
// come and go. One coroutine (the bridge) writes both connections and owns
// the session; reader coroutines hand it what arrives through two bounded
// queues. Everything of a session runs on its connection's event loop.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/logger.h"
#include "base/strings.h"
#include "protocol/agent_api.h"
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
using transport::WsMessage;

// How long a closing handshake may take before the connection is cut.
constexpr Duration kCloseLimit = std::chrono::seconds(5);
constexpr Duration kRedialAfterFailedDial = std::chrono::seconds(2);
constexpr Duration kRedialAfterLostConnection = std::chrono::seconds(1);
// A silent parent connection is pinged after half of this and given up
// after all of it: the idle limit Beast suggests for a server's
// connections. A parent with nothing to say then costs a ping and a pong
// per connection every 150 s, where a minute's limit cost them every 30 s:
// for a fleet whose nodes send a message every 15 s, a sixth to a quarter
// of the relay's CPU for those messages, and work for the parent as well.
constexpr Duration kParentIdleLimit = std::chrono::seconds(300);
// A parent whose host is gone is found sooner, by the kernel, at no cost
// while it answers: the connection is given up once what the relay sent
// stays unacknowledged this long, or, when nothing moves, once keep-alive
// probes go unanswered (net::giveUpUnansweredConnection).
constexpr Duration kParentHostLimit = std::chrono::seconds(60);

// The parent refused the node's credential: the session ends and the node
// is forgotten, where any other failed dial is tried again.
const Error kRejected = Error::sentinel("upstream rejected node credential");

Error rejection(const transport::WebSocketRefusal& refusal) {
  std::string text = kRejected.message() + ": status " + std::to_string(refusal.status);
  const std::string_view body =
      trimSpace(std::string_view(refusal.body).substr(0, kMaxRejectionBody));
  if (!body.empty()) text += ": " + std::string(body);
  return Error::wrapping(kRejected, std::move(text));
}

// A parent connection counts as open until its last holder lets go of it:
// the bridge, the connection's reader and a closing handshake may each
// hold it, and it closes only when all are done.
std::shared_ptr<WebSocket> countedParent(std::unique_ptr<WebSocket> socket,
                                         std::shared_ptr<RelayMetrics> metrics) {
  struct Counted {
    Counted(std::unique_ptr<WebSocket> s, std::shared_ptr<RelayMetrics> m)
        : held(std::move(m), &RelayMetrics::parentConnections), socket(std::move(s)) {}
    // Declared first, so it lets go only after the socket is destroyed.
    GaugeHold held;
    std::unique_ptr<WebSocket> socket;
  };
  auto counted = std::make_shared<Counted>(std::move(socket), std::move(metrics));
  WebSocket* raw = counted->socket.get();
  return std::shared_ptr<WebSocket>(std::move(counted), raw);
}

}  // namespace

// One message from a reader, or the error that ended it.
struct RelayWSMessage {
  std::uint64_t conn = 0;  // the upstream connection it came from; 0 downstream
  std::string raw;
  std::optional<Error> err;
};

// A first-in first-out queue that holds no memory while it has never been
// used (a std::deque allocates on construction, which every idle session
// would pay for) and keeps little once drained.
class MessageQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  std::size_t bytes() const { return bytes_; }
  void push(RelayWSMessage item) {
    bytes_ += item.raw.size();
    items_.push_back(std::move(item));
  }
  RelayWSMessage pop() {
    RelayWSMessage item = std::move(items_[head_++]);
    bytes_ -= item.raw.size();
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
      if (items_.capacity() > kKeep) items_.shrink_to_fit();
    } else if (head_ >= kKeep && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return item;
  }

 private:
  static constexpr std::size_t kKeep = 8;
  std::vector<RelayWSMessage> items_;
  std::size_t head_ = 0;
  std::size_t bytes_ = 0;
};

// What the bridge and its readers share. Only code on the session's strand
// touches it.
struct BridgeSession {
  BridgeSession(const asio::any_io_executor& executor, std::string node,
                std::size_t budget)
      : wake(executor),
        downSpace(executor),
        upSpace(executor),
        nodeID(std::move(node)),
        queueBudget(budget) {}

  // Wakes the bridge when an item arrives (its expiry is the redial time).
  asio::steady_timer wake;
  MessageQueue down, up;
  // Wakes readers that wait for room in their queue.
  asio::steady_timer downSpace, upSpace;
  bool ended = false;
  bool downReaderDone = false;
  // The bridge waits with nothing to do (not dialling, flushing the outbox
  // or handing on a message).
  bool bridgeIdle = false;
  std::shared_ptr<WebSocket> upstream;  // the current parent connection
  std::uint64_t connSerial = 0;         // tags what the current one's reader queues
  std::optional<Clock::time_point> dialAt;  // when to dial the parent; nothing while connected
  // Segments held back on a connection while more messages for it wait.
  bool upstreamHeld = false, downstreamHeld = false;
  const std::string nodeID;
  // Bytes each direction may hold in its queue and in the message the
  // bridge is handing on (and as much again in the connection it is
  // written to); zero for the count bound alone.
  const std::size_t queueBudget;
  std::size_t downInFlight = 0, upInFlight = 0;
  // A full queue is logged once per session and direction.
  bool downFullTold = false, upFullTold = false;
};

namespace {

bool sendToParentAtOnce(BridgeSession& s, std::string& raw, const WebSocket& from);

// A full queue (by count or by bytes) holds its reader up before it reads
// on, so what waits for the bridge stays within the budget and one message
// of any allowed size.
bool readerHeld(const BridgeSession& s, bool fromParent) {
  const MessageQueue& queue = fromParent ? s.up : s.down;
  const std::size_t inFlight = fromParent ? s.upInFlight : s.downInFlight;
  return queue.size() >= kRelayMessageQueue ||
         (s.queueBudget > 0 && queue.bytes() + inFlight >= s.queueBudget);
}

// What a reader does with what it read: a plain message of the node's goes
// to the parent at once when nothing else waits; anything else, a failure
// too, goes into its queue for the bridge. False once the reader is done.
bool takeRead(BridgeSession& s, bool fromParent, std::uint64_t conn, Result<WsMessage> message,
              const WebSocket& socket) {
  RelayWSMessage item{conn, {}, {}};
  if (message) {
    item.raw = std::move(message->data);
    if (!fromParent && sendToParentAtOnce(s, item.raw, socket)) return true;
  } else {
    item.err = message.error();
  }
  (fromParent ? s.up : s.down).push(std::move(item));
  s.wake.cancel();
  return message.has_value();
}

net::Task<void> readMessages(std::shared_ptr<BridgeSession> s, std::shared_ptr<WebSocket> socket,
                             bool fromParent, std::uint64_t conn, bool woken = false);

// A reader with nothing to read parks on its connection: a session of an
// idle fleet holds no reader frames while it waits. Once bytes come, the
// whole messages among them are taken at once, as the reader would take
// them, and it parks again; a coroutine of its own reads on only when more
// has to be read (part of a message, a close) or its queue is full.
void parkReader(std::shared_ptr<BridgeSession> s, std::shared_ptr<WebSocket> socket,
                bool fromParent, std::uint64_t conn) {
  WebSocket& parked = *socket;
  parked.whenReadable([s = std::move(s), socket = std::move(socket), fromParent, conn] {
    while (!s->ended && !readerHeld(*s, fromParent)) {
      auto whole = socket->takeBuffered();
      if (!whole) break;
      takeRead(*s, fromParent, conn, std::move(*whole), *socket);
    }
    if (!s->ended && socket->readWouldWait()) {
      parkReader(s, socket, fromParent, conn);
      return;
    }
    asio::co_spawn(socket->executor(), readMessages(s, socket, fromParent, conn, true),
                   net::logFailure(fromParent ? "relay parent reader" : "relay downstream reader"));
  });
}

// Reads whole messages until a read fails or the session ends; the failure
// is queued too. A reader woken from its park reads at least once, also
// after the session ended: a close under way waits for it to read the
// peer's answer.
net::Task<void> readMessages(std::shared_ptr<BridgeSession> s, std::shared_ptr<WebSocket> socket,
                             bool fromParent, std::uint64_t conn, bool woken) {
  const auto& queue = fromParent ? s->up : s->down;
  auto& space = fromParent ? s->upSpace : s->downSpace;
  bool& told = fromParent ? s->upFullTold : s->downFullTold;
  for (;; woken = false) {
    while (!s->ended && readerHeld(*s, fromParent)) {
      if (!told && queue.size() < kRelayMessageQueue && queue.bytes() > 0) {
        told = true;
        log::info("relay session queue full", {{"node_id", s->nodeID},
                                               {"from", fromParent ? "parent" : "node"},
                                               {"queued_bytes", queue.bytes()},
                                               {"byte_budget", s->queueBudget}});
      }
      space.expires_at(Clock::time_point::max());
      (void)co_await space.async_wait(net::kNoThrow);
    }
    if (s->ended && !woken) break;
    if (!woken && socket->readWouldWait()) {
      parkReader(std::move(s), std::move(socket), fromParent, conn);
      co_return;
    }
    auto message = co_await socket->read();
    if (s->ended) break;
    if (!takeRead(*s, fromParent, conn, std::move(message), *socket)) break;
  }
  if (!fromParent) {
    s->downReaderDone = true;
    s->wake.cancel();
  }
}

// Before a write: holds the connection's segments back when more messages
// for it are waiting; after it: lets them go once none are. A burst leaves
// in full segments, a lone message at once.
void holdBeforeWrite(WebSocket& socket, bool& held, bool more) {
  if (more && !held) transport::holdSegments(socket, held = true);
}
void releaseAfterWrite(WebSocket& socket, bool& held, bool more) {
  if (!more && held) transport::holdSegments(socket, held = false);
}
// A message with none behind it for the same connection leaves at once.
WebSocket::Send sendWhen(bool more) {
  return more ? WebSocket::Send::kWithThisTurn : WebSocket::Send::kNow;
}

// Bytes the bridge is handing on in one direction: they count against its
// budget until they are written (or dropped), and only then does that
// direction's reader go on, so that a large message is not read while
// another is being written the same way.
class InFlight {
 public:
  InFlight(std::size_t& inFlight, asio::steady_timer& space, std::size_t bytes)
      : inFlight_(inFlight), space_(space), bytes_(bytes) {
    inFlight_ += bytes_;
  }
  ~InFlight() {
    inFlight_ -= bytes_;
    space_.cancel();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::size_t& inFlight_;
  asio::steady_timer& space_;
  const std::size_t bytes_;
};

// The oldest item of a queue, in flight until the bridge is done with it.
struct Taken {
  Taken(MessageQueue& queue, std::size_t& inFlight, asio::steady_timer& space)
      : item(queue.pop()), held(inFlight, space, item.raw.size()) {}
  RelayWSMessage item;
  InFlight held;
};

}  // namespace

net::Task<bool> Relay::connect(transport::ServerExchange& ex, Clock::time_point started) {
  const std::string rawQuery = ex.rawQuery();
  const std::string nodeID = transport::queryValue(rawQuery, "node_id");
  const std::string credential = bearer(ex.request()[boost::beast::http::field::authorization]);
  // The credential is compared before anything else of the record is read.
  auto node = state_->authorize(nodeID, credential);
  if (!node) {
    co_await writeJSONError(ex, 401, "valid node credential is required");
    co_return false;
  }
  const std::string epochText(trimSpace(transport::queryValue(rawQuery, "assignment_epoch")));
  if (!epochText.empty()) {
    std::int64_t epoch = 0;
    const auto [end, ec] =
        std::from_chars(epochText.data(), epochText.data() + epochText.size(), epoch);
    if (ec != std::errc() || end != epochText.data() + epochText.size() ||
        epoch != node->AssignmentEpoch) {
      co_await writeJSONError(ex, 409, "controller assignment epoch is stale");
      co_return false;
    }
  } else if (!node->ControllerNodeID.empty()) {
    co_await writeJSONError(ex, 409, "assignment_epoch is required");
    co_return false;
  }

  auto accepted = co_await ex.acceptWebSocket("", kMaxRelayMessage);
  if (!accepted) co_return false;
  // The session goes on by itself, on the connection's strand: the HTTP
  // request loop and this handler end now instead of waiting out the
  // session in their frames (with the request they read), which an idle
  // session would otherwise keep.
  std::shared_ptr<WebSocket> down = std::move(*accepted);
  const auto executor = down->executor();
  asio::co_spawn(executor, runSession(std::move(*node), std::move(down), started),
                 net::logFailure("relay session"));
  co_return true;
}

namespace {

// Ends the parent connection (in the background) and sets the redial time.
void dropUpstream(BridgeSession& s, std::string_view reason, Duration redial) {
  asio::co_spawn(s.wake.get_executor(),
                 transport::closeWithin(s.upstream, 1001, std::string(reason), kCloseLimit),
                 net::logFailure("relay parent close"));
  s.upstream.reset();
  s.upstreamHeld = false;
  s.dialAt = Clock::now() + redial;
}

// The oldest message from the parent goes to the node. Fails when the node
// cannot be written to.
net::Task<Result<void>> relayToNode(RelayState& state, RelayMetrics& metrics, BridgeSession& s,
                                    const std::string& nodeID, WebSocket& down) {
  Taken taken(s.up, s.upInFlight, s.upSpace);
  RelayWSMessage& item = taken.item;
  const bool stale = item.conn != s.connSerial || !s.upstream;
  if (stale || item.err) {
    // Nothing goes to the node: what was held back for it leaves now
    // unless more follows.
    releaseAfterWrite(down, s.downstreamHeld, !s.up.empty());
    if (!stale) dropUpstream(s, "parent unavailable", kRedialAfterLostConnection);
    co_return Result<void>{};
  }
  // One look at the header serves both stores: only an acknowledgement
  // changes the outbox, only a desired-state type can have a cache key. A
  // header that does not decode (an event ID that is not text, say) leaves
  // the decision to the cache, which reads other members.
  auto h = decodeRelayEventHeader(item.raw);
  if (h && h->type == protocol::kTypeEventAck && protocol::isWellFormedEventID(h->eventID)) {
    if (state.acknowledge(nodeID, h->eventID)) increment(metrics.eventsAcknowledged);
  } else if (!h || h->type.starts_with("desired.")) {
    // On disk before the node has it: a restarted relay must never hand
    // the node an older desired state than the one it already applied.
    if (state.cacheDesired(nodeID, item.raw)) co_await state.saved(nodeID);
  }
  const bool more = !s.up.empty();
  holdBeforeWrite(down, s.downstreamHeld, more);
  auto written = co_await down.write(std::move(item.raw), false, sendWhen(more));
  if (!written) co_return fail(written.error());
  releaseAfterWrite(down, s.downstreamHeld, !s.up.empty());
  co_return Result<void>{};
}

// Writes a message of the node's to the current parent connection; a
// failed write drops the connection (the bridge dials again). While
// `more` of the node's wait in the queue, segments are held back.
net::Task<void> sendToParent(BridgeSession& s, std::string outgoing, bool more,
                             WebSocket::Send send) {
  if (!s.upstream) co_return;
  auto up = s.upstream;
  holdBeforeWrite(*up, s.upstreamHeld, more);
  auto written = co_await up->write(std::move(outgoing), false, send);
  if (s.upstream != up) co_return;
  if (!written) {
    dropUpstream(s, "parent unavailable", kRedialAfterLostConnection);
  } else {
    releaseAfterWrite(*up, s.upstreamHeld, !s.down.empty());
  }
}

// The oldest message from the node: a durable event is stored first; then
// it goes to the parent when one is connected. Fails when the event cannot
// be stored.
net::Task<Result<void>> relayToParent(RelayState& state, RelayMetrics& metrics, BridgeSession& s,
                                      const std::string& nodeID) {
  Taken taken(s.down, s.downInFlight, s.downSpace);
  RelayWSMessage& item = taken.item;
  if (item.err) co_return fail(*item.err);
  RelayEvent event = ensureRelayEvent(std::move(item.raw));
  std::string outgoing;
  if (event.durable) {
    auto persisted = co_await state.persistEvent(nodeID, std::move(event));
    if (!persisted) {
      log::error("persist downstream durable event",
                 {{"node_id", nodeID}, {"err", persisted.error()}});
      co_return fail(persisted.error());
    }
    if (persisted->stored) increment(metrics.eventsStored);
    if (!s.upstream) co_return Result<void>{};
    outgoing = persisted->take();
  } else {
    outgoing = std::move(event.message);
  }
  const bool more = !s.down.empty();
  co_await sendToParent(s, std::move(outgoing), more, sendWhen(more));
  co_return Result<void>{};
}

// A plain message from the node while the bridge has nothing else to do
// and the parent is connected: the reader hands it on itself, as the
// bridge would, which saves waking the bridge for it (a turn of the loop
// per message of an idle fleet). False, with `raw` as it was (or with the
// event ID it was given), for anything the bridge must handle: a durable
// event, a message while others wait or the parent is away, and one the
// parent connection cannot take without waiting (the reader must not be
// held up where the bridge would be).
bool sendToParentAtOnce(BridgeSession& s, std::string& raw, const WebSocket& from) {
  if (!s.bridgeIdle || !s.down.empty() || s.downInFlight != 0 || !s.upstream ||
      !s.upstream->takesAtOnce(raw.size())) {
    return false;
  }
  RelayEvent event = ensureRelayEvent(std::move(raw));
  // Messages already at hand leave together at the end of this turn.
  if (event.durable ||
      !s.upstream->writeAtOnce(event.message, false, sendWhen(from.inputWaiting()))) {
    raw = std::move(event.message);
    return false;
  }
  releaseAfterWrite(*s.upstream, s.upstreamHeld, !s.down.empty());
  return true;
}

}  // namespace

// The session runs in one coroutine, the bridge, for as long as the node
// stays: one frame for the whole of an idle session.
net::Task<void> Relay::runSession(NodeIdentity node, std::shared_ptr<WebSocket> down,
                                  Clock::time_point started) {
  const Context ctx = root_.child();
  const std::size_t half = settings_.sessionQueueBytes / 2;
  const auto executor = down->executor();
  auto s = std::make_shared<BridgeSession>(executor, node.NodeID, half);
  down->limitQueuedWrites(half);
  increment(metrics_->sessionsTotal);
  asio::co_spawn(executor, readMessages(s, down, false, 0),
                 net::logFailure("relay downstream reader"));
  Result<void> outcome;
  {
    const GaugeHold bridged(metrics_, &RelayMetrics::bridgedSessions);
    // The end of the context wakes the bridge, and cuts a parent connection
    // that a write may be stuck on.
    net::CancelGuard guard(ctx, executor, [s] {
      s->wake.cancel();
      if (s->upstream) s->upstream->abort();
    });
    // The desired cache as it is now, shared with the store; each message
    // is copied as the connection takes it.
    for (const DesiredEntry& m : state_->desired(node.NodeID)) {
      if (auto w = co_await down->write(std::string(m.text()), false); !w) {
        outcome = fail(w.error());
        break;
      }
    }
    s->dialAt = Clock::now();
    bool parentFirst = false;
    while (outcome) {
      if (auto e = ctx.err()) {
        outcome = fail(*e);
        break;
      }
      // When both queues hold items they take turns.
      if (!s->up.empty() && (s->down.empty() || parentFirst)) {
        parentFirst = false;
        outcome = co_await relayToNode(*state_, *metrics_, *s, s->nodeID, *down);
      } else if (!s->down.empty()) {
        parentFirst = true;
        outcome = co_await relayToParent(*state_, *metrics_, *s, s->nodeID);
      } else if (s->dialAt && Clock::now() >= *s->dialAt) {
        outcome = co_await openUpstream(ctx, node, s);
      } else {
        s->wake.expires_at(s->dialAt.value_or(Clock::time_point::max()));
        s->bridgeIdle = true;
        (void)co_await s->wake.async_wait(net::kNoThrow);
        s->bridgeIdle = false;
      }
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
  }
  if (!outcome && !isError(outcome.error(), kCanceled)) {
    log::warn("downstream relay ended", {{"node_id", s->nodeID}, {"err", outcome.error()}});
  }
  std::string noReason;
  co_await transport::closeWithin(down, 1000, std::move(noReason), kCloseLimit);
  // The reader holds the connection; the session lets go of it only once
  // the reader is done.
  while (!s->downReaderDone) {
    s->wake.expires_at(Clock::time_point::max());
    (void)co_await s->wake.async_wait(net::kNoThrow);
  }
  ctx.cancel();
  logRequest("GET", kConnectPath, started);
}

net::Task<Result<void>> Relay::openUpstream(const Context& ctx, const NodeIdentity& node,
                                            const std::shared_ptr<BridgeSession>& s) {
  auto dialed = co_await dialUpstream(ctx, node);
  if (!dialed) {
    // A dial cut short because the session ended says nothing about the
    // parent.
    if (!ctx.done()) increment(metrics_->parentDialFailures);
    if (isError(dialed.error(), kRejected)) {
      // Only the credential that was refused is forgotten: a session that
      // started before the node enrolled again leaves the new record.
      co_await state_->forgetIfToken(node.NodeID, node.ConnectionToken);
      co_return fail(dialed.error());
    }
    s->dialAt = Clock::now() + kRedialAfterFailedDial;
    co_return Result<void>{};
  }
  s->dialAt.reset();
  s->upstream = std::move(*dialed);
  s->upstream->limitQueuedWrites(s->queueBudget);
  asio::co_spawn(s->wake.get_executor(), readMessages(s, s->upstream, true, ++s->connSerial),
                 net::logFailure("relay parent reader"));
  // What the parent has not acknowledged goes first, oldest first.
  auto stored = state_->outbox(node.NodeID);
  std::optional<Error> flushed;
  if (!stored) flushed = Error("relay node no longer exists");
  for (std::size_t i = 0; stored && !flushed && i < stored->size(); ++i) {
    auto up = s->upstream;
    // The node's own messages wait while stored ones go up.
    const InFlight held(s->downInFlight, s->downSpace, (*stored)[i].size());
    holdBeforeWrite(*up, s->upstreamHeld, i + 1 < stored->size());
    if (auto w = co_await up->write(std::string((*stored)[i].text()), false); !w) {
      flushed = w.error();
    }
  }
  if (flushed && s->upstream) {
    dropUpstream(*s, "parent unavailable", kRedialAfterLostConnection);
  } else if (s->upstream) {
    releaseAfterWrite(*s->upstream, s->upstreamHeld, false);
  }
  co_return Result<void>{};
}

net::Task<Result<std::shared_ptr<WebSocket>>> Relay::dialUpstream(const Context& ctx,
                                                                  const NodeIdentity& node) {
  const auto& up = settings_.upstream;
  std::string url =
      protocol::connectURL(up.scheme, up.authority(), node.NodeID, node.AssignmentEpoch);
  transport::WebSocketDialOptions options;
  options.dial.tls = proxy_->tls();
  options.dial.proxy = proxy_->proxy();
  options.headers.emplace_back("Authorization", "Bearer " + node.ConnectionToken);
  if (!node.ControllerNodeID.empty()) {
    options.headers.emplace_back("X-Korvo-Controller-Node-ID", node.ControllerNodeID);
  }
  options.readLimit = kMaxRelayMessage;
  options.idleTimeout = kParentIdleLimit;
  if (auto turn = co_await awaitDialTurn(settings_.upstreamDialRate, ctx); !turn) {
    co_return fail(turn.error());
  }
  increment(metrics_->parentDials);
  auto dialed = co_await transport::dialWebSocket(ctx, url, std::move(options));
  if (dialed.socket) {
    if (auto* tcp = dialed.socket->lowestSocket()) {
      net::giveUpUnansweredConnection(*tcp, kParentHostLimit);
    }
    co_return countedParent(std::move(dialed.socket), metrics_);
  }
  if (dialed.refused) {
    const int status = dialed.refused->status;
    if (status == 401 || status == 403 || status == 404 || status == 409) {
      co_return fail(rejection(*dialed.refused));
    }
  }
  co_return fail(dialed.error.value_or(Error("websocket dial failed")));
}

}  // namespace korvo::relay
