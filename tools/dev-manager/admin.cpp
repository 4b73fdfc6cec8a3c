// The admin API: loopback, plain HTTP, for tests and people. It shows the
// nodes and every message they sent, sends messages to a node's live
// connection, and sets the fault knobs.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/logger.h"
#include "manager.h"

namespace korvo::devmanager {
namespace http = net::beast::http;
using transport::ServerExchange;

std::string Manager::nodesJson() const {
  JsonWriter w;
  w.beginArray();
  for (const NodeRecord& n : nodes_) {
    const auto act = activity_.find(n.NodeID);
    const bool seen = act != activity_.end();
    w.beginObject();
    w.member("node_id", n.NodeID);
    w.member("instance_id", n.InstanceID);
    w.member("device_identity", n.DeviceIdentity);
    w.member("role", n.Role);
    w.member("cluster_id", n.ClusterID);
    w.member("hostname", n.Hostname);
    w.member("agent_version", n.AgentVersion);
    w.key("assignment_epoch").int64(n.AssignmentEpoch);
    w.member("controller_node_id", n.ControllerNodeID);
    w.member("connected", connected(n.NodeID));
    w.member("last_heartbeat", formatRFC3339(seen ? act->second.lastHeartbeat : Time()));
    w.member("last_heartbeat_body", seen ? act->second.lastHeartbeatBody : "");
    w.key("messages").int64(seen ? static_cast<std::int64_t>(act->second.messages.size()) : 0);
    w.endObject();
  }
  w.endArray();
  return w.take();
}

std::string Manager::messagesJson(const std::string& nodeID) const {
  JsonWriter w;
  w.beginArray();
  if (auto act = activity_.find(nodeID); act != activity_.end()) {
    for (const ReceivedMessage& m : act->second.messages) {
      w.beginObject();
      w.member("raw", m.raw);
      w.member("type", m.type);
      w.member("event_id", m.eventID);
      w.member("duplicate", m.duplicate);
      w.endObject();
    }
  }
  w.endArray();
  return w.take();
}

std::string Manager::faultsJson() const {
  JsonWriter w;
  w.beginObject();
  w.member("ack_events", faults_.ackEvents);
  w.member("connect_body", faults_.connectBody);
  w.key("connect_count").int64(faults_.connectCount);
  w.key("connect_status").int64(faults_.connectStatus);
  w.member("enroll_body", faults_.enrollBody);
  w.key("enroll_status").int64(faults_.enrollStatus);
  w.member("new_node_ids", faults_.newNodeIDs);
  w.endObject();
  return w.take();
}

// Members not given keep their values; an unknown member or a wrong type
// refuses the whole body, so a misspelt knob never passes silently.
std::optional<Manager::Refusal> Manager::applyFaults(const std::string& body) {
  auto doc = parseJson(body);
  if (!doc || !doc->is_object()) return Refusal{400, "faults must be a JSON object"};
  Faults next = faults_;
  bool drop = false;
  for (const auto& [key, value] : doc->get_object()) {
    const auto bad = [&, k = std::string(key)](std::string_view want) {
      return Refusal{400, "fault " + k + " must be " + std::string(want)};
    };
    if (key == "enroll_status" || key == "connect_status") {
      const auto status = value.is_int64() ? value.get_int64() : -1;
      if (status != 0 && (status < 100 || status > 599)) return bad("0 or an HTTP status");
      (key == "enroll_status" ? next.enrollStatus : next.connectStatus) = static_cast<int>(status);
    } else if (key == "enroll_body" || key == "connect_body") {
      if (!value.is_string()) return bad("a string");
      (key == "enroll_body" ? next.enrollBody : next.connectBody) = std::string(value.get_string());
    } else if (key == "connect_count") {
      if (!value.is_int64() || value.get_int64() < 0) return bad("a count");
      next.connectCount = value.get_int64();
    } else if (key == "ack_events" || key == "drop_connections" || key == "new_node_ids") {
      if (!value.is_bool()) return bad("true or false");
      (key == "ack_events" ? next.ackEvents : key == "new_node_ids" ? next.newNodeIDs : drop) =
          value.get_bool();
    } else {
      return Refusal{400, "unknown fault " + std::string(key)};
    }
  }
  faults_ = next;
  log::info("faults set", {{"faults", faultsJson()}, {"drop_connections", drop}});
  if (drop) dropConnections();
  return std::nullopt;
}

net::Task<void> Manager::serveAdmin(ServerExchange& ex) {
  auto target = boost::urls::parse_origin_form(ex.request().target());
  if (!target) {
    co_await ex.reply(400, "invalid request target\n");
    co_return;
  }
  std::vector<std::string> seg;
  for (auto s : target->segments()) seg.push_back(s);
  const http::verb method = ex.request().method();
  const bool nodePath = seg.size() == 3 && seg[0] == "nodes";
  std::optional<Refusal> refusal;

  if (method == http::verb::get && seg == std::vector<std::string>{"healthz"}) {
    co_await ex.reply(200, "ok");
  } else if (method == http::verb::get && seg == std::vector<std::string>{"nodes"}) {
    co_await ex.reply(200, nodesJson(), "application/json");
  } else if (method == http::verb::get && nodePath && seg[2] == "messages") {
    if (findNode(seg[1]) == nullptr) {
      refusal = Refusal{404, "unknown node"};
    } else {
      co_await ex.reply(200, messagesJson(seg[1]), "application/json");
    }
  } else if (method == http::verb::get && nodePath && seg[2] == "websocket") {
    co_await attachTunnel(ex, seg[1]);
  } else if (method == http::verb::get && nodePath && seg[2] == "shell") {
    co_await attachShell(ex, seg[1]);
  } else if (method == http::verb::post && nodePath && seg[2] == "tunnel") {
    if (findNode(seg[1]) == nullptr) {
      refusal = Refusal{404, "unknown node"};
    } else {
      co_await tunnelRequest(ex, seg[1]);
    }
  } else if (method == http::verb::post && nodePath && seg[2] == "send") {
    refusal = sendToNode(seg[1], ex.request().body());
    if (!refusal) co_await ex.reply(200, R"({"status":"queued"})", "application/json");
  } else if (method == http::verb::post && seg == std::vector<std::string>{"faults"}) {
    refusal = applyFaults(ex.request().body());
    if (!refusal) co_await ex.reply(200, faultsJson(), "application/json");
  } else {
    refusal = Refusal{404, "404 page not found"};
  }
  if (refusal) co_await ex.reply(refusal->status, refusal->text + "\n");
}

}  // namespace korvo::devmanager
