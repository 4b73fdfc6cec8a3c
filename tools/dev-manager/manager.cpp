#include "manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse_query.hpp>
#include <charconv>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/logger.h"
#include "base/strings.h"
#include "identity/claims.h"
#include "identity/keys.h"
#include "protocol/agent_api.h"
#include "protocol/events.h"
#include "protocol/message_types.h"
#include "protocol/messages.h"
#include "transport/url.h"

namespace korvo::devmanager {
namespace asio = net::asio;
namespace http = net::beast::http;
using transport::ServerExchange;

namespace {

constexpr std::size_t kMaxEnrollmentBytes = 1 << 20;

std::string stateFile(const std::string& dataDir) { return dataDir + "/manager.json"; }
// Every durable event acknowledged, a line {"node_id":..,"raw":..} each, so
// that a restarted manager still knows what it has.
std::string eventsFile(const std::string& dataDir) { return dataDir + "/events.jsonl"; }

Result<std::string> randomHex(std::size_t bytes) {
  auto b = randomBytes(bytes);
  if (!b) return fail(b.error());
  return hexEncode(*b);
}

std::string header(const ServerExchange& ex, std::string_view name) {
  return std::string(trimSpace(ex.request()[name]));
}

// The credential of an "Authorization: Bearer <token>" header; empty when
// the header has another form.
std::string bearerToken(const ServerExchange& ex) {
  const std::string value = header(ex, "Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (!value.starts_with(kPrefix)) return {};
  return std::string(trimSpace(std::string_view(value).substr(kPrefix.size())));
}

Result<NodeRecord> decodeNode(const JsonNode& node) {
  auto n = decodeRecord<NodeRecord>(node);
  if (n && n->NodeID.empty()) return fail("node without node_id");
  return n;
}

net::Task<void> refuse(ServerExchange& ex, int status, const std::string& text) {
  co_await ex.reply(status, text + "\n");
}

// A node's remote-access message: its type, the body member that type
// carries, and the ID in the body; nothing when it is not one of `kinds`
// (type, body member) or has no text ID.
struct RemoteMessage {
  std::string type;
  const boost::json::object& body;
  std::string id;
};

std::optional<RemoteMessage> decodeRemoteMessage(
    const boost::json::value& doc,
    std::initializer_list<std::pair<std::string_view, std::string_view>> kinds) {
  if (!doc.is_object()) return std::nullopt;
  const auto& obj = doc.get_object();
  const auto* type = obj.if_contains("type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  for (const auto& [kind, member] : kinds) {
    if (type->get_string() != kind) continue;
    const auto* body = obj.if_contains(member);
    if (body == nullptr || !body->is_object()) return std::nullopt;
    const auto* id = body->get_object().if_contains("id");
    if (id == nullptr || !id->is_string()) return std::nullopt;
    return RemoteMessage{std::string(kind), body->get_object(), std::string(id->get_string())};
  }
  return std::nullopt;
}

}  // namespace

// One live WebSocket: a node's control session, or an admin client
// attached to a shell. Acknowledgements (from the reader) and admin sends
// are handed over without waiting: every write goes through `outbox` and
// the single `drain` coroutine, which also closes the connection once
// everything queued before `finish` is written.
struct Manager::Session : std::enable_shared_from_this<Session> {
  Session(std::string node, std::unique_ptr<transport::WebSocket> socket)
      : nodeID(std::move(node)), ws(std::move(socket)) {}

  void send(std::string data, bool binary = false) {
    if (closed || finishing) return;
    outbox.emplace_back(std::move(data), binary);
    startDrain();
  }

  // A normal close once everything queued is written.
  void finish() {
    if (closed || finishing) return;
    finishing = true;
    startDrain();
  }

  void close() {
    if (closed) return;
    closed = true;
    outbox.clear();
    ws->abort();
  }

  void startDrain() {
    if (writing) return;
    writing = true;
    asio::co_spawn(
        ws->executor(),
        [self = shared_from_this()]() -> net::Task<void> { co_await self->drain(); },
        net::logFailure("session writer"));
  }

  net::Task<void> drain() {
    while (!outbox.empty() && !closed) {
      auto [data, binary] = std::move(outbox.front());
      outbox.pop_front();
      if (auto written = co_await ws->write(std::move(data), binary); !written) close();
    }
    if (finishing && !closed) {
      std::string noReason;
      (void)co_await ws->close(1000, std::move(noReason));
      close();
    }
    writing = false;
  }

  std::string nodeID;
  std::unique_ptr<transport::WebSocket> ws;
  std::deque<std::pair<std::string, bool>> outbox;
  bool writing = false;
  bool finishing = false;
  bool closed = false;
};

// A tunnel request of the admin API waiting for the node's answer.
struct Manager::TunnelWait {
  explicit TunnelWait(const asio::any_io_executor& executor) : answered(executor) {}
  asio::steady_timer answered;
  std::optional<std::string> response;  // the "response" member as sent
};

Result<std::unique_ptr<Manager>> Manager::open(ManagerSettings settings) {
  std::unique_ptr<Manager> m(new Manager(std::move(settings)));
  if (auto loaded = m->load(); !loaded) return fail(loaded.error());
  return m;
}

Result<void> Manager::load() {
  const std::string path = stateFile(settings_.dataDir);
  auto text = readFile(path);
  if (!text) {
    if (isNotFound(text.error())) return {};
    return fail(text.error().wrap("read manager state"));
  }
  auto doc = parseJson(*text);
  if (!doc) return fail(doc.error().wrap("decode " + path));
  JsonObjectReader r(JsonNode{&*doc, *text}, "manager state");
  r.list("nodes", nodes_, &decodeNode);
  if (auto done = r.finish(); !done) return fail(done.error().wrap("decode " + path));
  return loadEvents();
}

Result<void> Manager::loadEvents() {
  const std::string path = eventsFile(settings_.dataDir);
  auto text = readFile(path);
  if (!text) return isNotFound(text.error()) ? Result<void>{} : fail(text.error());
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // A line cut short by a crash is the only one that may not decode.
    auto doc = parseJson(line);
    if (!doc || !doc->is_object()) continue;
    std::string nodeID, raw;
    JsonObjectReader r(JsonNode{&*doc, line}, "event");
    r.text("node_id", nodeID);
    r.text("raw", raw);
    if (!r.finish()) continue;
    ReceivedMessage m = describe(std::move(raw));
    Activity& act = activity_[nodeID];
    act.eventIDs.insert(m.eventID);
    act.messages.push_back(std::move(m));
  }
  return {};
}

Result<void> Manager::keepEvent(const std::string& nodeID, const std::string& raw) {
  if (eventsFd_ < 0) {
    eventsFd_ = ::open(eventsFile(settings_.dataDir).c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (eventsFd_ < 0) return fail(Error::fromErrno("open events file", errno));
  }
  JsonWriter w;
  w.beginObject().member("node_id", nodeID).member("raw", raw).endObject();
  std::string line = w.take() + "\n";
  if (::write(eventsFd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return fail(Error::fromErrno("append events file", errno));
  }
  if (::fdatasync(eventsFd_) != 0) return fail(Error::fromErrno("sync events file", errno));
  return {};
}

Manager::~Manager() {
  if (eventsFd_ >= 0) ::close(eventsFd_);
}

Result<void> Manager::save() const {
  JsonWriter w("  ");
  w.beginObject().key("nodes").beginArray();
  for (const NodeRecord& n : nodes_) encodeRecord(w, n);
  w.endArray().endObject();
  std::string text = w.take() + "\n";
  return writeFileAtomic(stateFile(settings_.dataDir), text, ".manager.json-*");
}

NodeRecord* Manager::findNode(const std::string& nodeID) {
  for (NodeRecord& n : nodes_) {
    if (n.NodeID == nodeID) return &n;
  }
  return nullptr;
}

const NodeRecord* Manager::findNode(const std::string& nodeID) const {
  return const_cast<Manager*>(this)->findNode(nodeID);
}

bool Manager::connected(const std::string& nodeID) const {
  auto it = activity_.find(nodeID);
  return it != activity_.end() && it->second.session && !it->second.session->closed;
}

std::vector<protocol::ControllerEndpoint> Manager::controllersOf(
    const std::string& clusterID) const {
  std::vector<protocol::ControllerEndpoint> out;
  for (const NodeRecord& c : nodes_) {
    if (c.ClusterID != clusterID || c.Role != "controller" || c.ControllerEndpoint.empty()) continue;
    protocol::ControllerEndpoint ep;
    ep.NodeID = c.NodeID;
    ep.URL = c.ControllerEndpoint;
    ep.TLSServerName = c.ControllerServerName;
    ep.Capacity = c.ControllerCapacity;
    for (const NodeRecord& n : nodes_) {
      if (n.Role == "node" && n.ControllerNodeID == c.NodeID) ++ep.ActiveLeases;
    }
    out.push_back(std::move(ep));
  }
  return out;
}

std::vector<protocol::Cluster> Manager::defaultTopology() const {
  std::vector<protocol::Cluster> out;
  for (const NodeRecord& n : nodes_) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const protocol::Cluster& c) { return c.ID == n.ClusterID; });
    if (it == out.end()) {
      protocol::Cluster c;
      c.ID = n.ClusterID;
      c.Name = n.ClusterID;
      c.Path = "/" + n.ClusterID;
      c.Status = "active";
      c.CreatedAt = n.EnrolledAt;
      out.push_back(std::move(c));
      it = out.end() - 1;
    }
    ++it->Nodes;
    ++it->Instances;
    if (connected(n.NodeID)) ++it->Online;
  }
  return out;
}

void Manager::dropConnections() {
  for (auto& [id, act] : activity_) {
    if (act.session) act.session->close();
    act.session.reset();
  }
}

void Manager::shutdown() {
  stopping_ = true;
  dropConnections();
  for (auto& [key, client] : shellWatchers_) client->close();
  shellWatchers_.clear();
  for (auto& [key, wait] : tunnelWaits_) wait->answered.cancel();
  for (auto& [key, client] : tunnelWatchers_) client->close();
  tunnelWatchers_.clear();
}

net::Task<void> Manager::serveAgent(ServerExchange& ex) {
  const std::string path = ex.path();
  const http::verb method = ex.request().method();
  const auto route = [&](std::string_view p, http::verb v) { return path == p && method == v; };
  if (route(protocol::kEnrollPath, http::verb::post)) {
    co_await enroll(ex);
  } else if (route(protocol::kHeartbeatPath, http::verb::post)) {
    co_await heartbeat(ex);
  } else if (route(protocol::kConnectPath, http::verb::get)) {
    co_await connect(ex);
  } else if (route(protocol::kClustersPath, http::verb::get)) {
    co_await clusters(ex);
  } else if (route("/healthz", http::verb::get)) {
    co_await ex.reply(200, "ok");
  } else {
    co_await refuse(ex, 404, "404 page not found");
  }
}

net::Task<void> Manager::enroll(ServerExchange& ex) {
  if (faults_.enrollStatus != 0) {
    co_await ex.reply(faults_.enrollStatus, faults_.enrollBody);
    co_return;
  }
  auto answer = admit(ex.request().body(), header(ex, "X-Korvo-Controller-Node-ID"));
  if (!answer) {
    log::warn("enrollment refused", {{"status", answer.error().status},
                                     {"reason", answer.error().text},
                                     {"remote", ex.remoteAddress()}});
    co_await refuse(ex, answer.error().status, answer.error().text);
    co_return;
  }
  co_await ex.reply(200, std::move(*answer), "application/json");
}

std::expected<std::string, Manager::Refusal> Manager::admit(const std::string& body,
                                                            const std::string& controllerHeader) {
  using Refused = std::unexpected<Refusal>;
  if (body.size() > kMaxEnrollmentBytes) return Refused({400, "invalid enrollment request"});
  auto doc = parseJson(body);
  if (!doc || !doc->is_object()) return Refused({400, "invalid enrollment request"});
  const JsonNode node{&*doc, body};
  std::string token, publicKey, signature;
  JsonObjectReader r(node, "enrollment request");
  r.text("token", token);
  r.text("device_public_key", publicKey);
  r.text("enrollment_signature", signature);
  if (!r.finish()) return Refused({400, "invalid enrollment request"});
  if (token.empty() || std::find(settings_.tokens.begin(), settings_.tokens.end(), token) ==
                           settings_.tokens.end()) {
    return Refused({401, "invalid enrollment token"});
  }

  auto claims = identity::decodeClaims(node);
  if (!claims) return Refused({400, "invalid enrollment claims"});
  if (claims->Version != identity::kEnrollmentClaimsVersion) {
    return Refused({400, "unsupported enrollment claims version"});
  }
  auto pub = base64Decode(publicKey);
  if (!pub || pub->size() != 32) return Refused({400, "invalid device public key"});
  if (claims->DeviceIdentity !=
      identity::DeviceIdentity(std::span<const std::uint8_t, 32>(pub->data(), 32))) {
    return Refused({403, "device identity does not match the public key"});
  }
  // The claims are re-encoded exactly as the agent signed them.
  auto verified = identity::Verify(publicKey, *claims, signature);
  if (!verified) return Refused({400, "invalid enrollment signature"});
  if (!*verified) return Refused({403, "enrollment signature verification failed"});
  if (claims->Role != "node" && claims->Role != "controller") {
    return Refused({400, "role must be node or controller"});
  }
  if (claims->ClusterID.empty()) return Refused({400, "cluster_id is required"});

  // Everything that can fail comes before the state changes.
  auto tokenBytes = randomBytes(32);
  auto nodeSuffix = randomHex(6);
  auto instanceSuffix = randomHex(6);
  if (!tokenBytes || !nodeSuffix || !instanceSuffix) return Refused({500, "random source failed"});
  std::string certificate;
  Time certificateExpiry;
  if (settings_.ca) {
    const Time now = Time::now();
    identity::CertificateRequest req;
    req.publicKey = publicKey;
    req.commonName = claims->DeviceIdentity;
    req.organizationalUnits = {claims->Role};
    req.notBefore = now.add(-std::chrono::minutes(5));  // tolerates a little clock skew
    req.notAfter = now.add(settings_.certValidity);
    auto pem = settings_.ca->issue(req);
    if (!pem) {
      log::error("issue device certificate failed", {{"err", pem.error()}});
      return Refused({500, "issue device certificate failed"});
    }
    certificate = std::move(*pem);
    certificateExpiry = Time::fromUnix(req.notAfter.unixSeconds(), 0);  // X.509 keeps seconds
  }

  const std::vector<NodeRecord> before = nodes_;
  auto it = faults_.newNodeIDs ? nodes_.end()
                               : std::find_if(nodes_.begin(), nodes_.end(), [&](const NodeRecord& n) {
                                   return n.DeviceIdentity == claims->DeviceIdentity &&
                                          n.ClusterID == claims->ClusterID;
                                 });
  if (it == nodes_.end()) {
    NodeRecord fresh;
    fresh.NodeID = "node-" + *nodeSuffix;
    fresh.InstanceID = "inst-" + *instanceSuffix;
    fresh.DeviceIdentity = claims->DeviceIdentity;
    fresh.ClusterID = claims->ClusterID;
    fresh.EnrolledAt = Time::now();
    nodes_.push_back(std::move(fresh));
    it = nodes_.end() - 1;
  }
  NodeRecord& n = *it;
  n.DevicePublicKey = publicKey;
  n.Role = claims->Role;
  n.Hostname = claims->Hostname;
  n.ConnectionToken = base64URLEncode(*tokenBytes);
  ++n.AssignmentEpoch;
  n.ControllerEndpoint = n.Role == "controller" ? claims->ControllerEndpoint : "";
  n.ControllerServerName = n.Role == "controller" ? claims->ControllerServerName : "";
  n.ControllerCapacity = n.Role == "controller" ? claims->ControllerCapacity : 0;
  n.CertificateExpiresAt = certificateExpiry;
  n.Labels = claims->Labels;
  n.ExternalReferences = claims->ExternalReferences;
  n.AgentVersion = claims->AgentVersion;

  // A relay names the controller it serves the node through; otherwise the
  // cluster's first controller takes the node. Controllers get no lease.
  std::vector<protocol::ControllerEndpoint> endpoints;
  if (n.Role == "node") endpoints = controllersOf(n.ClusterID);
  n.ControllerNodeID = controllerHeader;
  if (n.ControllerNodeID.empty() && !endpoints.empty()) n.ControllerNodeID = endpoints[0].NodeID;
  if (n.Role == "node") endpoints = controllersOf(n.ClusterID);  // leases now count this node

  if (auto saved = save(); !saved) {
    log::error("save manager state failed", {{"err", saved.error()}});
    nodes_ = before;
    return Refused({500, "save manager state failed"});
  }
  const NodeRecord& rec = n;
  log::info("agent enrolled", {{"node_id", rec.NodeID},
                               {"device_identity", rec.DeviceIdentity},
                               {"cluster_id", rec.ClusterID},
                               {"role", rec.Role},
                               {"assignment_epoch", rec.AssignmentEpoch}});

  protocol::EnrollResponse answer;
  answer.Node.ID = rec.NodeID;
  answer.Instance.ID = rec.InstanceID;
  answer.AssignmentEpoch = rec.AssignmentEpoch;
  answer.WebSocketPath = std::string(protocol::kConnectPath);
  answer.ConnectionToken = rec.ConnectionToken;
  if (!endpoints.empty()) answer.ControllerGroupID = "cg-" + rec.ClusterID;
  answer.ControllerNodeID = rec.ControllerNodeID;
  answer.ControllerEndpoints = std::move(endpoints);
  if (!certificate.empty()) {
    answer.DeviceCertificate = certificate;
    answer.DeviceCertificateExpiresAt = certificateExpiry;
  }
  return protocol::encodeJson(answer);
}

net::Task<void> Manager::heartbeat(ServerExchange& ex) {
  if (settings_.requireMTLS && !transport::HasVerifiedClientCertificate(ex.peer())) {
    co_await refuse(ex, 401, "verified client certificate required");
    co_return;
  }
  const std::string nodeID = header(ex, "X-Node-ID");
  const std::string token = bearerToken(ex);
  const NodeRecord* node = findNode(nodeID);
  if (node == nullptr || token.empty() || token != node->ConnectionToken) {
    co_await refuse(ex, 401, "invalid node credential");
    co_return;
  }
  Activity& act = activity_[nodeID];
  act.lastHeartbeat = Time::now();
  act.lastHeartbeatBody = ex.request().body();
  co_await ex.reply(200, R"({"status":"ok"})", "application/json");
}

std::optional<Manager::Refusal> Manager::checkConnect(ServerExchange& ex, std::string& nodeID) {
  if (settings_.requireMTLS && !transport::HasVerifiedClientCertificate(ex.peer())) {
    return Refusal{401, "verified client certificate required"};
  }
  const std::string rawQuery = ex.rawQuery();
  if (!boost::urls::parse_query(rawQuery)) return Refusal{400, "invalid query"};
  // Agents escape a blank in the node ID as "+".
  nodeID = transport::queryValue(rawQuery, "node_id");
  const std::string epochText = transport::queryValue(rawQuery, "assignment_epoch");

  const NodeRecord* node = findNode(nodeID);
  if (node == nullptr) return Refusal{404, "unknown node"};
  const std::string token = bearerToken(ex);
  if (token.empty() || token != node->ConnectionToken) {
    return Refusal{401, "invalid connection token"};
  }
  std::int64_t epoch = 0;
  const std::string_view e = trimSpace(epochText);
  const auto [end, ec] = std::from_chars(e.data(), e.data() + e.size(), epoch);
  if (e.empty() || ec != std::errc() || end != e.data() + e.size() ||
      epoch != node->AssignmentEpoch) {
    return Refusal{409, "assignment epoch is stale"};
  }
  if (!ex.isWebSocketUpgrade()) return Refusal{400, "websocket upgrade required"};
  return std::nullopt;
}

net::Task<void> Manager::connect(ServerExchange& ex) {
  if (faults_.connectStatus != 0) {
    const int status = faults_.connectStatus;
    if (faults_.connectCount > 0 && --faults_.connectCount == 0) faults_.connectStatus = 0;
    co_await ex.reply(status, faults_.connectBody);
    co_return;
  }
  std::string nodeID;
  if (auto refusal = checkConnect(ex, nodeID)) {
    log::warn("agent connect refused",
              {{"node_id", nodeID}, {"status", refusal->status}, {"reason", refusal->text}});
    co_await refuse(ex, refusal->status, refusal->text);
    co_return;
  }
  auto ws = co_await ex.acceptWebSocket("", protocol::kMaxMessageBytes);
  if (!ws) {
    log::warn("agent websocket handshake failed", {{"node_id", nodeID}, {"err", ws.error()}});
    co_return;
  }
  if (stopping_) {
    (*ws)->abort();
    co_return;
  }
  auto session = std::make_shared<Session>(nodeID, std::move(*ws));
  Activity& act = activity_[nodeID];
  // One live connection per node: the newer one wins, as a reconnecting
  // agent's old connection may not have noticed it is dead.
  if (act.session) act.session->close();
  act.session = session;
  log::info("agent connected", {{"node_id", nodeID}, {"remote", ex.remoteAddress()}});
  co_await runSession(session);
}

net::Task<void> Manager::runSession(std::shared_ptr<Session> session) {
  std::optional<Error> ended;
  for (;;) {
    auto message = co_await session->ws->read();
    if (!message) {
      ended = message.error();
      break;
    }
    record(session->nodeID, *session, std::move(message->data));
  }
  session->close();
  if (auto it = activity_.find(session->nodeID);
      it != activity_.end() && it->second.session == session) {
    it->second.session.reset();
  }
  log::info("agent disconnected", {{"node_id", session->nodeID}, {"err", *ended}});
}

Manager::ReceivedMessage Manager::describe(std::string raw) {
  const auto doc = parseJson(raw);
  return describe(doc, std::move(raw));
}

Manager::ReceivedMessage Manager::describe(const Result<boost::json::value>& doc, std::string raw) {
  ReceivedMessage m;
  if (doc && doc->is_object()) {
    const auto& obj = doc->get_object();
    if (const auto* t = obj.if_contains("type"); t != nullptr && t->is_string()) {
      m.type = std::string(t->get_string());
    }
    if (const auto* id = obj.if_contains("event_id"); id != nullptr && id->is_string()) {
      m.eventID = std::string(id->get_string());
    }
  }
  m.raw = std::move(raw);
  return m;
}

void Manager::record(const std::string& nodeID, Session& session, std::string raw) {
  const auto doc = parseJson(raw);
  ReceivedMessage m = describe(doc, std::move(raw));
  Activity& act = activity_[nodeID];
  // A heartbeat on the session counts as much as one on the HTTP route.
  if (m.type == protocol::kTypeHeartbeat) act.lastHeartbeat = Time::now();
  if (protocol::isDurableEventType(m.type) && !m.eventID.empty()) {
    m.duplicate = act.eventIDs.contains(m.eventID);
    // Acknowledged only once it is kept.
    if (!m.duplicate) {
      if (auto kept = keepEvent(nodeID, m.raw); !kept) {
        log::error("keep durable event", {{"node_id", nodeID}, {"err", kept.error()}});
        act.messages.push_back(std::move(m));
        return;
      }
      act.eventIDs.insert(m.eventID);
    }
    // A repeated event is acknowledged again: the first ack may be the one
    // that got lost.
    if (faults_.ackEvents) {
      session.send(encodeFields(
          {{"event_id", jsonString(m.eventID)}, {"type", jsonString(protocol::kTypeEventAck)}}));
    }
  }
  if (m.type == protocol::kTypeTunnelResponse) answerTunnel(nodeID, m.raw);
  // A frame handed to an attached client is that client's: kept here too,
  // a long shell or tunnel session would stay in memory byte for byte.
  if (doc && m.type.starts_with("shell.") && relayShellMessage(nodeID, *doc)) return;
  if (doc && m.type.starts_with("tunnel.websocket.") && relayTunnelMessage(nodeID, *doc)) return;
  act.messages.push_back(std::move(m));
}

bool Manager::relayShellMessage(const std::string& nodeID, const boost::json::value& doc) {
  auto m = decodeRemoteMessage(doc, {{protocol::kTypeShellOpened, "shell_opened"},
                                     {protocol::kTypeShellFrame, "shell_frame"},
                                     {protocol::kTypeShellClose, "shell_close"}});
  if (!m) return false;
  auto it = shellWatchers_.find({nodeID, m->id});
  if (it == shellWatchers_.end()) return false;
  const std::string& kind = m->type;
  const boost::json::object& body = m->body;
  const std::shared_ptr<Session> watcher = it->second;
  if (kind == protocol::kTypeShellFrame) {
    const auto* data = body.if_contains("data_base64");
    if (data == nullptr || !data->is_string()) return false;
    auto bytes = base64DecodeString(data->get_string());
    if (!bytes) return false;
    watcher->send(std::move(*bytes), true);
    return true;
  }
  // The opening refused, or the end: the client gets the report as it is
  // and the connection closes.
  if (kind == protocol::kTypeShellOpened && !body.contains("error")) return false;
  watcher->send(boost::json::serialize(body));
  watcher->finish();
  shellWatchers_.erase(it);
  return false;
}

void Manager::answerTunnel(const std::string& nodeID, const std::string& raw) {
  auto doc = parseJson(raw);
  if (!doc || !doc->is_object()) return;
  const auto* response = doc->get_object().if_contains("response");
  if (response == nullptr || !response->is_object()) return;
  const auto* id = response->get_object().if_contains("id");
  if (id == nullptr || !id->is_string()) return;
  auto it = tunnelWaits_.find({nodeID, std::string(id->get_string())});
  if (it == tunnelWaits_.end()) return;
  it->second->response = boost::json::serialize(*response);
  it->second->answered.cancel();
}

net::Task<void> Manager::tunnelRequest(ServerExchange& ex, std::string nodeID) {
  auto request = parseJson(ex.request().body());
  if (!request || !request->is_object()) {
    co_await refuse(ex, 400, "body must be one JSON object (a tunnel request)");
    co_return;
  }
  auto suffix = randomHex(6);
  if (!suffix) {
    co_await refuse(ex, 500, suffix.error().message());
    co_return;
  }
  const std::string id = "dev-tunnel-" + *suffix;
  request->get_object()["id"] = id;
  const auto key = std::make_pair(nodeID, id);
  auto wait = std::make_shared<TunnelWait>(co_await asio::this_coro::executor);
  tunnelWaits_[key] = wait;
  const std::string message = encodeFields({{"type", jsonString(protocol::kTypeTunnelRequest)},
                                            {"request", boost::json::serialize(*request)}});
  if (auto refused = deliver(nodeID, message)) {
    tunnelWaits_.erase(key);
    co_await refuse(ex, refused->status, refused->text);
    co_return;
  }
  // The agent gives up after 60 s at most.
  wait->answered.expires_after(std::chrono::seconds(75));
  (void)co_await wait->answered.async_wait(net::kNoThrow);
  tunnelWaits_.erase(key);
  if (!wait->response) {
    co_await refuse(ex, 504, "no tunnel response from the node");
    co_return;
  }
  co_await ex.reply(200, *wait->response, "application/json");
}

std::optional<Manager::Refusal> Manager::checkAttach(const ServerExchange& ex,
                                                     const std::string& nodeID) const {
  if (findNode(nodeID) == nullptr) return Refusal{404, "unknown node"};
  if (!connected(nodeID)) return Refusal{409, "node is not connected"};
  if (!ex.isWebSocketUpgrade()) return Refusal{400, "websocket upgrade required"};
  return std::nullopt;
}

bool Manager::relayTunnelMessage(const std::string& nodeID, const boost::json::value& doc) {
  auto m = decodeRemoteMessage(doc, {{protocol::kTypeTunnelWebSocketOpened, "opened"},
                                     {protocol::kTypeTunnelWebSocketFrame, "frame"},
                                     {protocol::kTypeTunnelWebSocketClose, "close"}});
  if (!m) return false;
  auto it = tunnelWatchers_.find({nodeID, m->id});
  if (it == tunnelWatchers_.end()) return false;
  const std::string& kind = m->type;
  const boost::json::object& body = m->body;
  const std::shared_ptr<Session> client = it->second;
  if (kind == protocol::kTypeTunnelWebSocketFrame) {
    const auto& frame = body;
    const auto* data = frame.if_contains("data_base64");
    const auto* messageType = frame.if_contains("message_type");
    auto bytes = data != nullptr && data->is_string() ? base64DecodeString(data->get_string())
                                                      : Result<std::string>(fail("no data"));
    if (!bytes) return false;
    const bool binary = messageType != nullptr && messageType->is_int64() &&
                        messageType->get_int64() == protocol::kBinaryMessage;
    client->send(std::move(*bytes), binary);
    return true;
  }
  // The opening report is the client's first message; the end report its
  // last, and the connection closes after it.
  client->send(boost::json::serialize(body));
  const bool refused = kind == protocol::kTypeTunnelWebSocketOpened && body.contains("error");
  if (refused || kind == protocol::kTypeTunnelWebSocketClose) {
    client->finish();
    tunnelWatchers_.erase(it);
  }
  return false;
}

net::Task<std::shared_ptr<Manager::Session>> Manager::attachClient(
    ServerExchange& ex, const std::string& nodeID, const std::pair<std::string, std::string>& key,
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Session>>& watchers,
    const std::string& opening, std::size_t readLimit) {
  auto accepted = co_await ex.acceptWebSocket("", readLimit);
  if (!accepted) co_return nullptr;
  auto client = std::make_shared<Session>(nodeID, std::move(*accepted));
  watchers[key] = client;
  if (auto refused = deliver(nodeID, opening)) {
    client->send(encodeFields({{"error", jsonString(refused->text)}}));
    client->finish();
  }
  co_return client;
}

net::Task<void> Manager::attachTunnel(ServerExchange& ex, std::string nodeID) {
  if (auto refusal = checkAttach(ex, nodeID)) {
    co_await refuse(ex, refusal->status, refusal->text);
    co_return;
  }
  const std::string query = ex.rawQuery();
  protocol::TunnelRequest open;
  open.Target = transport::queryValue(query, "target");
  open.Method = "GET";
  open.Path = transport::queryValue(query, "path");
  open.RawQuery = transport::queryValue(query, "raw_query");
  const std::string offered = transport::queryValue(query, "subprotocols");
  for (std::string_view rest = offered; !rest.empty();) {
    const auto comma = rest.find(',');
    const std::string_view one = trimSpace(rest.substr(0, comma));
    if (!one.empty()) open.Subprotocols.emplace_back(one);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  auto suffix = randomHex(6);
  if (!suffix) {
    co_await refuse(ex, 500, suffix.error().message());
    co_return;
  }
  open.ID = "dev-ws-" + *suffix;
  const auto key = std::make_pair(nodeID, open.ID);
  JsonWriter w;
  encodeRecord(w, open);
  const std::string opening = encodeFields(
      {{"type", jsonString(protocol::kTypeTunnelWebSocketOpen)}, {"request", w.take()}});
  auto client = co_await attachClient(ex, nodeID, key, tunnelWatchers_, opening, 24u << 20);
  if (!client) co_return;
  // The client's messages are the Manager's frames for the panel.
  for (;;) {
    auto m = co_await client->ws->read();
    if (!m) break;
    protocol::TunnelWebSocketFrame frame{
        open.ID, m->binary ? protocol::kBinaryMessage : protocol::kTextMessage,
        base64Encode(m->data)};
    (void)deliver(nodeID, encodeFields(protocol::tunnelWebSocketFrameMessage(frame)));
  }
  // The client went away: the tunnel is closed with its code.
  if (auto it = tunnelWatchers_.find(key); it != tunnelWatchers_.end() && it->second == client) {
    tunnelWatchers_.erase(it);
    const auto info = client->ws->closeInfo();
    protocol::TunnelWebSocketClose close{open.ID, info ? info->code : 1000,
                                         info ? info->reason : ""};
    (void)deliver(nodeID, encodeFields(protocol::tunnelWebSocketCloseMessage(close)));
  }
  client->close();
}

net::Task<void> Manager::attachShell(ServerExchange& ex, std::string nodeID) {
  if (auto refusal = checkAttach(ex, nodeID)) {
    co_await refuse(ex, refusal->status, refusal->text);
    co_return;
  }
  const std::string query = ex.rawQuery();
  protocol::ShellOpen open;
  const auto side = [&](const char* name) {
    const std::string text = transport::queryValue(query, name);
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return static_cast<std::uint16_t>(std::min(value, 65535u));
  };
  open.Rows = side("rows");
  open.Cols = side("cols");
  open.Command = transport::queryValue(query, "command");
  auto suffix = randomHex(6);
  if (!suffix) {
    co_await refuse(ex, 500, suffix.error().message());
    co_return;
  }
  open.ID = "dev-shell-" + *suffix;
  const auto key = std::make_pair(nodeID, open.ID);
  JsonWriter w;
  encodeRecord(w, open);
  const std::string opening =
      encodeFields({{"type", jsonString(protocol::kTypeShellOpen)}, {"shell_open", w.take()}});
  auto client = co_await attachClient(ex, nodeID, key, shellWatchers_, opening, 1u << 20);
  if (!client) co_return;
  log::info("shell attached", {{"node_id", nodeID}, {"shell_id", open.ID}});
  // Keystrokes arrive as binary messages, window sizes as {"rows":R,"cols":C}.
  for (;;) {
    auto m = co_await client->ws->read();
    if (!m) break;
    if (m->binary) {
      protocol::ShellFrame keys{open.ID, base64Encode(m->data)};
      (void)deliver(nodeID, encodeFields(protocol::shellFrameMessage(keys)));
      continue;
    }
    auto size = parseJson(m->data);
    if (!size || !size->is_object()) continue;
    const auto wanted = [&](const char* name) -> std::uint16_t {
      const auto* v = size->get_object().if_contains(name);
      return v != nullptr && v->is_int64()
                 ? static_cast<std::uint16_t>(std::clamp<std::int64_t>(v->get_int64(), 0, 65535))
                 : 0;
    };
    JsonWriter resize;
    encodeRecord(resize, protocol::ShellResize{open.ID, wanted("rows"), wanted("cols")});
    (void)deliver(nodeID, encodeFields({{"type", jsonString(protocol::kTypeShellResize)},
                                        {"shell_resize", resize.take()}}));
  }
  // The client went away: so does the shell.
  if (auto it = shellWatchers_.find(key); it != shellWatchers_.end() && it->second == client) {
    shellWatchers_.erase(it);
    (void)deliver(nodeID, encodeFields(protocol::shellCloseMessage({open.ID, 0, ""})));
  }
  client->close();
  log::info("shell detached", {{"node_id", nodeID}, {"shell_id", open.ID}});
}

std::optional<Manager::Refusal> Manager::sendToNode(const std::string& nodeID,
                                                    const std::string& body) {
  if (findNode(nodeID) == nullptr) return Refusal{404, "unknown node"};
  // A file's trailing newline is not part of the message.
  std::string text(trimSpace(body));
  auto doc = parseJson(text);
  if (!doc || !doc->is_object()) return Refusal{400, "body must be one JSON object"};
  return deliver(nodeID, std::move(text));
}

std::optional<Manager::Refusal> Manager::deliver(const std::string& nodeID, std::string message) {
  if (findNode(nodeID) == nullptr) return Refusal{404, "unknown node"};
  auto it = activity_.find(nodeID);
  if (it == activity_.end() || !it->second.session || it->second.session->closed) {
    return Refusal{409, "node is not connected"};
  }
  it->second.session->send(std::move(message));
  return std::nullopt;
}

net::Task<void> Manager::clusters(ServerExchange& ex) {
  const std::string token = bearerToken(ex);
  if (token.empty() || token != settings_.upstreamToken) {
    co_await refuse(ex, 401, "invalid upstream token");
    co_return;
  }
  const auto list = settings_.topology ? *settings_.topology : defaultTopology();
  JsonWriter w;
  w.beginArray();
  for (const auto& c : list) protocol::encode(w, c);
  w.endArray();
  co_await ex.reply(200, w.take(), "application/json");
}

}  // namespace korvo::devmanager
