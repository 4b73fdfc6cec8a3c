/*
 * Answers the agents' HTTP requests, either from local state or by asking the parent. A request
 * passes the certificate gate in handle, then route picks one handler by exact path and method and
 * runs it under a context cancelled when the handler ends. Enrollment stores the parent's
 * assignment in the shared RelayState, and a heartbeat is checked against that record, so a node
 * must be known there before its heartbeats are passed on. Enrollment and heartbeat hold the
 * parent's whole answer, while the topology request streams it through a separate client. The
 * status that enroll and heartbeat return feeds the metrics.
 */
#include "relay/relay_server.h"

#include <boost/beast/http/field.hpp>
#include <chrono>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/logger.h"
#include "base/strings.h"

namespace korvo::relay {
namespace {

namespace http = boost::beast::http;
using transport::ServerExchange;
using transport::ServerResponse;

// The answer takes the HTTP version of the request. The cast lets a parent's numeric status
// through as it is.
ServerResponse response(const ServerExchange& ex, int status) {
  return ServerResponse(static_cast<http::status>(status), ex.request().version());
}

// Headers that belong to one connection and are never passed on.
bool hopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "connection",          "proxy-connection", "keep-alive", "proxy-authenticate",
      "proxy-authorization", "te",               "trailer",    "transfer-encoding",
      "upgrade",
  };
  for (std::string_view k : kNames) {
    // Header names are case-insensitive in HTTP, so "Keep-Alive" has to match "keep-alive".
    if (boost::beast::iequals(name, k)) return true;
  }
  return false;
}

// Every header of the parent's answer but those of its connection and its
// length, which the answer written here sets itself.
void copyHeaders(ServerResponse& to, const http::fields& from) {
  for (const auto& field : from) {
    const std::string_view name = field.name_string();
    if (hopByHop(name) || boost::beast::iequals(name, "content-length")) continue;
    // insert adds a line where set would replace one, so a header the parent sent several times,
    // such as Set-Cookie, keeps all its lines.
    to.insert(field.name_string(), field.value());
  }
}

// For an answer held whole in memory. The parent's refusals and redirects go through here as well
// as its successes, so the client sees the parent's own status and headers.
net::Task<void> writeParentAnswer(ServerExchange& ex, int status, const http::fields& headers,
                                  std::string body) {
  auto res = response(ex, status);
  copyHeaders(res, headers);
  res.body() = std::move(body);
  co_await ex.respond(std::move(res));
}

// The text member `key` of a JSON object text; nothing when the text is no
// object or the member has another type.
std::optional<std::string> textMember(std::string_view text, std::string_view key) {
  auto doc = parseJson(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::string out;
  JsonObjectReader r(JsonNode{&*doc, text}, "request");
  r.text(key, out);
  // A member of another type makes the reader fail here. An empty text still counts as found, so
  // callers test for that themselves.
  if (!r.finish()) return std::nullopt;
  return out;
}

// The host of a "host:port" remote address.
std::string remoteHost(const std::string& remote) {
  // The last colon is the one before the port, so "[::1]:8080" gives "[::1]" and the colons inside
  // the address stay.
  const auto colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

// A request to the parent: its base URL's path joined with `path` (one "/"
// between), its base query followed by `query`.
struct ParentTarget {
  std::string url;
  // The joined path without its query. topology compares it with kClustersPath to decide whose
  // Authorization goes to the parent.
  std::string path;
};
ParentTarget parentTarget(const transport::ParsedURL& up, std::string_view path,
                          std::string_view query) {
  // With target "/a/?x=1", path "/v" and query "y=2", the base becomes "/a", the path "v", the
  // joined path "/a/v" and the full query "x=1&y=2". Without a "?" q is npos, and the substr below
  // takes the whole target.
  const auto q = up.target.find('?');
  std::string_view base = std::string_view(up.target).substr(0, q);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!base.empty() && !path.empty() && path.front() == '/') path.remove_prefix(1);
  // An empty base leaves the path untouched, leading "/" included, because the loop above strips
  // that only when a base comes before it.
  const std::string joined = base.empty() ? std::string(path) : std::string(base) + "/" + std::string(path);
  std::string fullQuery = q == std::string::npos ? "" : up.target.substr(q + 1);
  if (!query.empty()) fullQuery += (fullQuery.empty() ? "" : "&") + std::string(query);
  return {up.scheme + "://" + up.authority() + joined + (fullQuery.empty() ? "" : "?" + fullQuery),
          joined};
}

}  // namespace

net::Task<void> writeJSON(ServerExchange& ex, int status, std::string json) {
  auto res = response(ex, status);
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(json) + "\n";
  co_await ex.respond(std::move(res));
}

// The message is only a view, so its text must live until the answer is written; the callers here
// pass literals.
net::Task<void> writeError(ServerExchange& ex, int status, std::string_view message) {
  auto res = response(ex, status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  // Tells a browser to keep to the declared plain text and not guess another type from the body.
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(message) + "\n";
  co_await ex.respond(std::move(res));
}

net::Task<void> writeJSONError(ServerExchange& ex, int status, std::string_view message) {
  JsonWriter w;
  w.beginObject().member("error", message).endObject();
  co_await writeJSON(ex, status, w.take());
}

std::string bearer(std::string_view headerValue) {
  std::string_view v = trimSpace(headerValue);
  // " Bearer  abc " gives "abc", while "bearer abc" comes back whole. The second trim removes
  // extra spaces between the scheme and the credential.
  if (v.size() >= 7 && v.starts_with("Bearer ")) v = trimSpace(v.substr(7));
  return std::string(v);
}

// metrics_ is never null after this, so the handlers count without checking it.
Relay::Relay(RelaySettings settings, std::shared_ptr<const transport::HttpClient> parent,
             std::shared_ptr<const transport::HttpClient> proxy, std::shared_ptr<RelayState> state,
             std::shared_ptr<ClusterScope> scope, std::shared_ptr<RelayMetrics> metrics)
    : settings_(std::move(settings)),
      parent_(std::move(parent)),
      proxy_(std::move(proxy)),
      state_(std::move(state)),
      scope_(std::move(scope)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<RelayMetrics>()) {}

net::Task<void> Relay::handle(ServerExchange& ex) {
  const std::string path = ex.path();
  // The gate comes before routing, so without a certificate even an unknown path gets 401 and not
  // 404. Health and enrollment are the two paths let through without one.
  if (settings_.requireDeviceMTLS && path != kHealthPath && path != kEnrollPath &&
      !transport::HasVerifiedClientCertificate(ex.peer())) {
    co_await writeJSONError(ex, 401, "a verified mTLS device certificate is required");
    // A heartbeat the gate refuses is an answer the agent got all the same.
    if (path == kHeartbeatPath && ex.request().method() == http::verb::post) {
      // Only a POST counts, as in route, where another method on this path ends in a 405 that is
      // not counted.
      metrics_->heartbeats.add(401);
    }
    co_return;
  }
  // Taken after the gate, so a request refused there writes no "downstream request" line.
  const auto started = Clock::now();
  // A control session's line waits for the session's end: its duration
  // covers the whole session.
  if (!co_await route(ex, started)) logRequest(ex.request().method_string(), path, started);
}

void logRequest(std::string_view method, std::string_view path,
                std::chrono::steady_clock::time_point started) {
  log::info("downstream request",
            {{"method", std::string(method)},
             {"path", std::string(path)},
             {"duration", std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() -
                                                               started)}});
}

net::Task<bool> Relay::route(ServerExchange& ex, Clock::time_point started) {
  struct Route {
    std::string_view path;
    http::verb method;
  };
  static constexpr Route kRoutes[] = {
      {kHealthPath, http::verb::get},    {kClustersPath, http::verb::get},
      {kEnrollPath, http::verb::post},   {kHeartbeatPath, http::verb::post},
      {kConnectPath, http::verb::get},
  };
  const std::string path = ex.path();
  const Route* found = nullptr;
  for (const Route& r : kRoutes) {
    // The match is exact: "/healthz/" finds no route and gets 404.
    if (r.path == path) found = &r;
  }
  if (found == nullptr) {
    co_await writeError(ex, 404, "404 page not found");
    co_return false;
  }
  const http::verb method = ex.request().method();
  const bool get = found->method == http::verb::get;
  // A GET route takes HEAD too, and the Allow header below names both. A POST route takes POST
  // alone.
  if (method != found->method && !(get && method == http::verb::head)) {
    auto res = response(ex, 405);
    res.set(http::field::allow, get ? "GET, HEAD" : "POST");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "Method Not Allowed\n";
    co_await ex.respond(std::move(res));
    co_return false;
  }
  // A child of root_, so Relay::cancel reaches this request, while cancelling this one leaves the
  // others running.
  const Context ctx = root_.child();
  // An exchange with the parent made for a client that went away is
  // abandoned with it (a session watches its own connection).
  if (path != kConnectPath) ex.cancelWhenClientGone(ctx);
  bool sessionStarted = false;
  if (path == kHealthPath) {
    co_await health(ex);
  } else if (path == kClustersPath) {
    co_await topology(ex, ctx);
  } else if (path == kEnrollPath) {
    const int status = co_await enroll(ex, ctx);
    // Counted by what the agent was told, so the relay's own 400, 403 and 502 stand beside the
    // parent's statuses.
    metrics_->enrollments.add(status);
  } else if (path == kHeartbeatPath) {
    const int status = co_await heartbeat(ex, ctx);
    metrics_->heartbeats.add(status);
  } else {
    // connect is given no ctx: the session outlives this request, whose context is cancelled just
    // below.
    sessionStarted = co_await connect(ex, started);
  }
  ctx.cancel();
  co_return sessionStarted;
}

net::Task<void> Relay::health(ServerExchange& ex) {
  const std::string controller = state_->localControllerNodeID();
  // Without a configured controller state the relay is healthy by itself. With one, an empty node
  // ID, as from a missing or unreadable file, turns the answer into 503 with "ok" false in the
  // same body.
  const bool ok = !settings_.controllerStateConfigured || !controller.empty();
  JsonWriter w;
  w.beginObject()
      .member("controller_node_id", controller)
      .member("ok", ok)
      .member("scope_cluster", settings_.scopeCluster)
      .member("service", "korvo-cluster-host")
      .member("upstream", settings_.upstreamText)
      .endObject();
  co_await writeJSON(ex, ok ? 200 : 503, w.take());
}

// Passes the request to the parent with the client's end-to-end headers and streams the answer
// back. The relay's own token replaces the client's Authorization only if one is set and the
// outgoing path is exactly kClustersPath.
net::Task<void> Relay::topology(ServerExchange& ex, const Context& ctx) {
  // Only part of such a body was read: passed on, it would be another
  // request than the one sent.
  if (ex.bodyTooLarge()) {
    co_await writeError(ex, 413, "request body too large");
    co_return;
  }
  const auto target = parentTarget(settings_.upstream, ex.path(), ex.rawQuery());
  const std::string& outPath = target.path;

  transport::HttpRequest req;
  req.method = std::string(ex.request().method_string());
  req.url = target.url;
  req.body = ex.request().body();
  std::string forwardedFor;
  for (const auto& field : ex.request()) {
    const std::string_view name = field.name_string();
    if (hopByHop(name) || boost::beast::iequals(name, "content-length")) continue;
    // Several lines of it are one list, in their order.
    if (boost::beast::iequals(name, "x-forwarded-for")) {
      if (!forwardedFor.empty()) forwardedFor += ", ";
      forwardedFor += field.value();
      continue;
    }
    // Dropped because the relay's token is added below under the same condition; the two tests
    // must stay alike, or the parent gets two Authorization lines or none.
    if (boost::beast::iequals(name, "authorization") && !settings_.upstreamToken.empty() &&
        outPath == kClustersPath) {
      continue;
    }
    req.headers.emplace_back(std::string(name), std::string(field.value()));
  }
  // The direct client goes last in the list: lines "A" and "B" from client C leave as "A, B, C".
  const std::string client = remoteHost(ex.remoteAddress());
  req.headers.emplace_back("X-Forwarded-For",
                           forwardedFor.empty() ? client : forwardedFor + ", " + client);
  if (!settings_.upstreamToken.empty() && outPath == kClustersPath) {
    req.headers.emplace_back("Authorization", "Bearer " + settings_.upstreamToken);
  }

  // The parent's body goes down as it arrives, each piece flushed.
  bool answering = false;
  // The callbacks refer to locals of this coroutine. That holds because send is awaited here,
  // before any of them goes away.
  transport::BodySink sink;
  sink.onHeader = [&](const transport::HttpResponse& head) -> net::Task<Result<void>> {
    auto res = response(ex, head.status);
    copyHeaders(res, head.headers);
    // Set before the stream begins, so if beginning it fails, the code below does not try to write
    // a second answer.
    answering = true;
    co_return co_await ex.beginStream(std::move(res));
  };
  sink.onData = [&](std::string_view data) { return ex.writeStream(data); };
  auto res = co_await proxy_->send(ctx, std::move(req), kMaxForwardedAnswer, &sink);
  if (res && !answering) {
    // A redirect never reaches the sink: it comes back whole.
    co_await writeParentAnswer(ex, res->status, res->headers, std::move(res->body));
    co_return;
  }
  // The whole body has gone down by now, so a failure to end the stream has nobody left to be told
  // and is ignored.
  if (res) {
    (void)co_await ex.endStream();
    co_return;
  }
  log::error("relay request", {{"method", std::string(ex.request().method_string())},
                               {"path", ex.path()},
                               {"err", res.error()}});
  // Once the answer has begun, the cut connection is all that can be said.
  if (!answering) co_await writeError(ex, 502, "parent Cluster Host unavailable");
}

// The text arguments are taken by value so that they live in this coroutine while it waits. An
// error means that no answer came from the parent; an answer with an error status is a normal
// result, and the callers look at its status.
net::Task<Result<Relay::Forwarded>> Relay::forward(
    const Context& ctx, std::string method, std::string path,
    std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  transport::HttpRequest req;
  req.method = std::move(method);
  req.url = parentTarget(settings_.upstream, path, "").url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  auto res = co_await parent_->send(ctx, std::move(req), kMaxForwardedAnswer);
  if (!res) co_return fail(res.error());
  co_return Forwarded{res->status, std::move(res->body), std::move(res->headers)};
}

std::string Relay::controllerOwner(const ServerExchange& ex) const {
  // The header counts only when the peer's verified certificate has the controller role. For any
  // other peer it is ignored and the local controller's ID is used, which may be empty; enroll
  // then sends no such header.
  const std::string named(trimSpace(ex.request()["X-Korvo-Controller-Node-ID"]));
  if (!named.empty() && transport::VerifiedDeviceRole(ex.peer()) == "controller") return named;
  return state_->localControllerNodeID();
}

net::Task<int> Relay::enroll(ServerExchange& ex, const Context& ctx) {
  const std::string& body = ex.request().body();
  // A body that was cut short or exceeds 1 MiB (1 << 20 bytes) is refused before it is parsed.
  if (ex.bodyTooLarge() || body.size() > kMaxEnrollmentBytes) {
    co_await writeError(ex, 400, "invalid enrollment request");
    co_return 400;
  }
  const auto cluster = textMember(body, "cluster_id");
  if (!cluster || cluster->empty()) {
    co_await writeError(ex, 400, "cluster_id is required");
    co_return 400;
  }
  // Two failures are kept apart: a scope that cannot be resolved is a 502, and a cluster known to
  // lie outside it is a 403.
  auto allowed = co_await scope_->allows(ctx, *cluster);
  if (!allowed) {
    co_await writeError(ex, 502, "cannot resolve Cluster Host scope");
    co_return 502;
  }
  if (!*allowed) {
    co_await writeError(ex, 403, "requested cluster is outside this Cluster Host subtree");
    co_return 403;
  }
  // The headers are built afresh; of the agent's own, only the controller ID can get through, by
  // way of controllerOwner.
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
  if (const std::string owner = controllerOwner(ex); !owner.empty()) {
    headers.emplace_back("X-Korvo-Controller-Node-ID", owner);
  }
  auto answer = co_await forward(ctx, "POST", std::string(kEnrollPath), std::move(headers), body);
  if (!answer) {
    co_await writeError(ex, 502, "parent Cluster Host unavailable");
    co_return 502;
  }
  // A refusal is passed on as it is and leaves the stored record, if there is one, unchanged.
  if (answer->status < 200 || answer->status > 299) {
    const int status = answer->status;
    co_await writeParentAnswer(ex, status, answer->headers, std::move(answer->body));
    co_return status;
  }
  // Checked before anything is stored: without an ID or token the record could not serve a later
  // heartbeat, and an epoch of 0 or less is refused too.
  auto assignment = protocol::decodeEnrollAssignment(answer->body);
  if (!assignment || assignment->Node.ID.empty() || assignment->ConnectionToken.empty() ||
      assignment->AssignmentEpoch <= 0) {
    co_await writeError(ex, 502, "parent returned an invalid enrollment assignment");
    co_return 502;
  }
  std::string controller = !assignment->ControllerNodeID.empty()
                               ? assignment->ControllerNodeID
                               : assignment->Node.ControllerNodeID;
  // Stored before the agent gets its answer, so a heartbeat sent right after it finds the new
  // token. A failed disk write does not stop the enrollment.
  co_await state_->enrolled(assignment->Node.ID, assignment->ConnectionToken,
                            assignment->AssignmentEpoch, std::move(controller));
  const int status = answer->status;
  co_await writeParentAnswer(ex, status, answer->headers, std::move(answer->body));
  co_return status;
}

net::Task<int> Relay::heartbeat(ServerExchange& ex, const Context& ctx) {
  // A longer body is cut, and then no longer decodes.
  const std::string body = ex.request().body().substr(0, kMaxHeartbeatBytes);
  const auto nodeID = ex.bodyTooLarge() ? std::nullopt : textMember(body, "node_id");
  const std::string credential = bearer(ex.request()[http::field::authorization]);
  // Checked and marked in one look at the record, which reads none of
  // its queues.
  const auto node = nodeID && !nodeID->empty()
                        ? state_->authorize(*nodeID, credential, /*touch=*/true)
                        : std::nullopt;
  // A malformed or oversized body, an unknown node and a wrong token all get this same 401, so the
  // answer does not tell which it was.
  if (!node) {
    co_await writeError(ex, 401, "invalid node credential");
    co_return 401;
  }
  // The parent gets the same credential the agent presented, so it can check the node for itself.
  std::vector<std::pair<std::string, std::string>> headers{
      {"Authorization", "Bearer " + credential},
      {"X-Node-ID", *nodeID},
      {"Content-Type", "application/json"}};
  if (!node->ControllerNodeID.empty()) {
    headers.emplace_back("X-Korvo-Controller-Node-ID", node->ControllerNodeID);
  }
  auto answer =
      co_await forward(ctx, "POST", std::string(kHeartbeatPath), std::move(headers), body);
  if (!answer) {
    // With the parent out of reach, an agent whose credential matched the local record still gets
    // a 200, marked offline. This is counted as a 200 too.
    co_await writeJSON(ex, 200, R"({"offline":true,"ok":true})");
    co_return 200;
  }
  const int status = answer->status;
  co_await writeParentAnswer(ex, status, answer->headers, std::move(answer->body));
  co_return status;
}

}  // namespace korvo::relay
