// The Cluster Host's downstream HTTP side: the routes, the device mTLS
// gate, the request log, the health answer, the topology proxy, and the
// enrollment and heartbeat relay. Every handler is a coroutine on the
// server's event loop; the store's disk writes run on its own thread.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "protocol/agent_api.h"
#include "relay/cluster_scope.h"
#include "relay/dial_rate.h"
#include "relay/relay_metrics.h"
#include "relay/relay_state.h"
#include "transport/http_client.h"
#include "transport/http_server.h"
#include "transport/url.h"
#include "transport/websocket.h"

namespace korvo::relay {

inline constexpr std::string_view kHealthPath = "/healthz";
// The agent API, served to agents as their parent serves it.
using protocol::kClustersPath;
using protocol::kConnectPath;
using protocol::kEnrollPath;
using protocol::kHeartbeatPath;

// Limits of what the relay reads from a downstream request body.
inline constexpr std::size_t kMaxEnrollmentBytes = 1u << 20;
inline constexpr std::size_t kMaxHeartbeatBytes = 64u << 10;
// ... and from a parent's answer.
inline constexpr std::size_t kMaxForwardedAnswer = 4u << 20;
// A control message in either direction of a bridged session.
inline constexpr std::size_t kMaxRelayMessage = 24u << 20;
// Messages a session's reader may queue before it waits for the bridge.
inline constexpr std::size_t kRelayMessageQueue = 128;
// What a control session holds in memory in each direction by default:
// the largest message still passes, one at a time.
inline constexpr std::size_t kDefaultSessionQueueBytes = 8u << 20;
// Of a parent's refusal of a node, this much of the body is kept.
inline constexpr std::size_t kMaxRejectionBody = 4096;

struct RelaySettings {
  transport::ParsedURL upstream;  // the parent's base URL
  std::string upstreamText;       // its text, trailing "/" removed
  std::string upstreamToken;
  std::string scopeCluster;
  bool requireDeviceMTLS = false;
  bool controllerStateConfigured = false;  // --controller-agent-state given
  // Bytes a control session holds in memory in each direction: half in
  // the queue its reader fills, half in the connection it is written to.
  std::size_t sessionQueueBytes = kDefaultSessionQueueBytes;
  // New control connections to the parent wait their turn here; none for
  // no bound (--upstream-dial-rate).
  std::shared_ptr<DialRate> upstreamDialRate;
};

struct BridgeSession;

// The credential of an Authorization value: the text after "Bearer " (that
// case exactly), or the whole trimmed value.
std::string bearer(std::string_view headerValue);

// Answers of the relay's own: a JSON document, {"error": message}, and a
// plain text line.
net::Task<void> writeJSON(transport::ServerExchange& ex, int status, std::string json);
net::Task<void> writeJSONError(transport::ServerExchange& ex, int status, std::string_view message);
net::Task<void> writeError(transport::ServerExchange& ex, int status, std::string_view message);

// The "downstream request" line of a request that began at `started`.
void logRequest(std::string_view method, std::string_view path,
                std::chrono::steady_clock::time_point started);

class Relay {
 public:
  // `parent` has the 15-second limit; `proxy` has none and follows no
  // redirects. Without `metrics` the relay counts into metrics of its own.
  Relay(RelaySettings settings, std::shared_ptr<const transport::HttpClient> parent,
        std::shared_ptr<const transport::HttpClient> proxy, std::shared_ptr<RelayState> state,
        std::shared_ptr<ClusterScope> scope, std::shared_ptr<RelayMetrics> metrics = nullptr);

  // The whole handler chain: gate, request log, router.
  net::Task<void> handle(transport::ServerExchange& ex);

  // Ends the work of every request in progress (their exchanges with the
  // parent are cancelled).
  void cancel() { root_.cancel(); }

  RelayState& state() { return *state_; }

 private:
  struct Forwarded {
    int status = 0;
    std::string body;
    boost::beast::http::fields headers;
  };

  using Clock = std::chrono::steady_clock;
  // True when the request's log line is left to the session it started.
  net::Task<bool> route(transport::ServerExchange& ex, Clock::time_point started);
  net::Task<void> health(transport::ServerExchange& ex);
  net::Task<void> topology(transport::ServerExchange& ex, const Context& ctx);
  // Both resume with the status the agent was answered with.
  net::Task<int> enroll(transport::ServerExchange& ex, const Context& ctx);
  net::Task<int> heartbeat(transport::ServerExchange& ex, const Context& ctx);
  net::Task<Result<Forwarded>> forward(const Context& ctx, std::string method, std::string path,
                                       std::vector<std::pair<std::string, std::string>> headers,
                                       std::string body);
  std::string controllerOwner(const transport::ServerExchange& ex) const;

  // The control session: the checks before the upgrade, then the session
  // in a coroutine of its own (it outlives the request), which writes the
  // request's log line when it ends. True when the session started.
  net::Task<bool> connect(transport::ServerExchange& ex, Clock::time_point started);
  net::Task<void> runSession(NodeIdentity node, std::shared_ptr<transport::WebSocket> down,
                             Clock::time_point started);
  // Dials the parent for the session, and sends the outbox first. Fails
  // only when the parent rejects the node (which is then forgotten).
  net::Task<Result<void>> openUpstream(const Context& ctx, const NodeIdentity& node,
                                       const std::shared_ptr<BridgeSession>& session);
  net::Task<Result<std::shared_ptr<transport::WebSocket>>> dialUpstream(const Context& ctx,
                                                                        const NodeIdentity& node);

  const RelaySettings settings_;
  const std::shared_ptr<const transport::HttpClient> parent_;
  const std::shared_ptr<const transport::HttpClient> proxy_;
  const std::shared_ptr<RelayState> state_;
  const std::shared_ptr<ClusterScope> scope_;
  const std::shared_ptr<RelayMetrics> metrics_;
  const Context root_ = Context::background().child();
};

}  // namespace korvo::relay
