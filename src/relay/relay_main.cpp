#include "relay/relay_main.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/logger.h"
#include "base/process.h"
#include "base/resident.h"
#include "base/signals.h"
#include "base/strings.h"
#include "relay/relay_metrics.h"
#include "relay/relay_server.h"
#include "relay/upstream_identity.h"
#include "transport/io_runtime.h"

namespace korvo::relay {
namespace {

// The heap is trimmed after at least kTrimBurst new sessions and parent
// dials, once a kTrimCheck interval brings fewer than kTrimQuiet.
constexpr std::uint64_t kTrimBurst = 256;
constexpr std::uint64_t kTrimQuiet = 32;
constexpr auto kTrimCheck = std::chrono::seconds(1);

struct HostFlags {
  std::string listen, upstream, upstreamToken, scopeCluster, state;
  bool allowNonRoot = false;
  std::string tlsCert, tlsKey, tlsClientCA;
  bool requireDeviceMTLS = false;
  std::string upstreamTLSCA, upstreamTLSServerName, upstreamTLSCert, upstreamTLSKey;
  std::string upstreamAgentState, controllerAgentState;
  bool requireUpstreamMTLS = false;
  std::string metricsListen;
  std::int64_t outboxBytes = 0, desiredCacheBytes = 0, sessionQueueBytes = 0;
  std::int64_t upstreamDialRate = 0;
};

void defineFlags(FlagSet& f, HostFlags& h) {
  f.text("listen", &h.listen, ":8090", "downstream Agent gateway address");
  f.text("upstream", &h.upstream, "http://127.0.0.1:8080",
         "parent Cluster Host or global control URL");
  f.text("upstream-token", &h.upstreamToken, "",
         "bearer token used for topology reads on the parent");
  f.text("scope-cluster", &h.scopeCluster, "cn-east", "cluster subtree accepted by this Host");
  f.text("state", &h.state, "/var/lib/korvo-cluster/host-relay.json",
         "persistent relay state for enrolled nodes and offline queues");
  f.boolean("allow-non-root", &h.allowNonRoot, false, "allow local development without root");
  f.text("tls-cert", &h.tlsCert, "", "downstream TLS server certificate PEM");
  f.text("tls-key", &h.tlsKey, "", "downstream TLS server private key PEM");
  f.text("tls-client-ca", &h.tlsClientCA, "",
         "CA bundle used to verify downstream device certificates");
  f.boolean("require-device-mtls", &h.requireDeviceMTLS, false,
            "require mTLS for downstream control traffic after Enrollment");
  f.text("upstream-tls-ca", &h.upstreamTLSCA, "", "CA bundle used to verify the parent controller");
  f.text("upstream-tls-server-name", &h.upstreamTLSServerName, "",
         "optional parent TLS server name override");
  f.text("upstream-tls-cert", &h.upstreamTLSCert, "",
         "static client certificate presented to the parent");
  f.text("upstream-tls-key", &h.upstreamTLSKey, "",
         "static client private key presented to the parent");
  f.text("upstream-agent-state", &h.upstreamAgentState, "",
         "controller-agent state containing the Enrollment-issued client certificate");
  f.text("controller-agent-state", &h.controllerAgentState, "",
         "controller-agent state used to identify this Host when routing downstream Nodes");
  f.boolean("require-upstream-mtls", &h.requireUpstreamMTLS, false,
            "require a client certificate when connecting to the parent");
  f.integer("outbox-bytes", &h.outboxBytes, static_cast<std::int64_t>(RelayLimits{}.outboxBytes),
            "bytes of durable events one node's outbox holds at most (0: no byte limit)");
  f.integer("desired-cache-bytes", &h.desiredCacheBytes,
            static_cast<std::int64_t>(RelayLimits{}.desiredBytes),
            "bytes of desired-state messages cached per node at most (0: no byte limit)");
  f.integer("session-queue-bytes", &h.sessionQueueBytes,
            static_cast<std::int64_t>(kDefaultSessionQueueBytes),
            "bytes a control session holds in memory in each direction (0: no byte limit)");
  f.integer("upstream-dial-rate", &h.upstreamDialRate, 0,
            "at most this many new parent WebSocket connections a second (0: no limit)");
  // Also from the environment, so that a relay started by the controller
  // launcher (whose argument list is fixed) can serve metrics too.
  const char* metricsEnv = std::getenv("KORVO_METRICS_LISTEN");
  f.text("metrics-listen", &h.metricsListen, metricsEnv != nullptr ? metricsEnv : "",
         "address of the Prometheus metrics listener (off when empty; default "
         "$KORVO_METRICS_LISTEN)");
}

int refuse(int status, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return status;
}

// Binds `server` to a listen address; the address actually taken, which
// differs from `addr` for port 0.
Result<net::asio::ip::tcp::endpoint> listenOn(transport::HttpServer& server,
                                              const std::string& addr) {
  auto address = transport::splitListenAddress(addr);
  if (!address) return fail(address.error());
  return server.listen(address->first, address->second);
}

// The text of a bound address for the listening lines; empty when the
// bind failed.
std::string boundText(const Result<net::asio::ip::tcp::endpoint>& bound) {
  if (!bound) return "";
  const auto ip = bound->address();
  return (ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string()) + ":" +
         std::to_string(bound->port());
}

}  // namespace

int clusterHostMain(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  HostFlags h;
  FlagSet flags("korvo-cluster-host");
  defineFlags(flags, h);
  std::string err;
  switch (flags.parse(args, err)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      std::fputs(err.c_str(), stderr);
      return 0;
    case FlagSet::Outcome::kError:
      std::fputs(err.c_str(), stderr);
      return 2;
  }
  if (::geteuid() != 0 && !h.allowNonRoot) {
    return refuse(1, "korvo-cluster-host must run as root; use --allow-non-root only for local testing");
  }
  for (const auto& [name, value] : {std::pair{"--outbox-bytes", h.outboxBytes},
                                    std::pair{"--desired-cache-bytes", h.desiredCacheBytes},
                                    std::pair{"--session-queue-bytes", h.sessionQueueBytes}}) {
    if (value < 0) return refuse(2, std::string(name) + " must not be negative");
  }
  std::string upstreamText = h.upstream;
  while (!upstreamText.empty() && upstreamText.back() == '/') upstreamText.pop_back();
  auto upstream = transport::parseURL(upstreamText);
  if (!upstream || upstream->scheme.empty() || upstream->host.empty() ||
      upstreamText.find("://") == std::string::npos) {
    return refuse(2, "invalid --upstream URL");
  }
  if (h.upstreamDialRate < 0) return refuse(2, "--upstream-dial-rate must not be negative");
  if (h.requireUpstreamMTLS && upstream->scheme != "https") {
    return refuse(2, "--require-upstream-mtls requires an https --upstream URL");
  }
  auto loader = upstreamCertificateLoader(h.upstreamTLSCert, h.upstreamTLSKey,
                                          h.upstreamAgentState, h.requireUpstreamMTLS);
  if (!loader) return refuse(2, loader.error().message());
  std::shared_ptr<const transport::ClientTLS> upstreamTLS;
  if (!h.upstreamTLSCA.empty() || !h.upstreamTLSServerName.empty() || *loader) {
    auto tls = transport::ClientTLS::create(h.upstreamTLSCA, h.upstreamTLSServerName, *loader);
    if (!tls) return refuse(1, "configure upstream TLS: " + tls.error().message());
    upstreamTLS = *tls;
  }

  raiseOpenFileLimit();
  giveLargeBlocksBack();
  log::setDefaultLogger(std::make_shared<log::Logger>());
  const Context root = Context::background().child();
  auto signals = std::make_unique<SignalCanceller>(root);

  // One event loop per core the relay may run on (its CPU affinity, not
  // the machine's count: under a cpuset more loops would only take turns).
  // A downstream connection stays on the loop that it was handed at
  // accept, and so does everything of its session: the bridge, its parent
  // connection, the request's exchanges with the parent. A message is read
  // and written on one thread. The loops are made before everything that
  // holds their objects, and outlive it.
  transport::EventLoops loops(usableCores());
  auto parent = std::make_shared<transport::HttpClient>(upstreamTLS, std::chrono::seconds(15));
  auto proxy = std::make_shared<transport::HttpClient>(upstreamTLS, Duration(0),
                                                       transport::refuseRedirects);
  auto scope = std::make_shared<ClusterScope>(loops.executor(0), upstreamText, h.scopeCluster,
                                              h.upstreamToken, parent);
  RelayLimits limits;
  limits.outboxBytes = static_cast<std::size_t>(h.outboxBytes);
  limits.desiredBytes = static_cast<std::size_t>(h.desiredCacheBytes);
  auto state = std::make_shared<RelayState>(h.state, Time::now, realFiles(), limits);
  state->setControllerStatePath(h.controllerAgentState);

  RelaySettings settings;
  settings.upstream = *upstream;
  settings.upstreamText = upstreamText;
  settings.upstreamToken = h.upstreamToken;
  settings.scopeCluster = h.scopeCluster;
  settings.requireDeviceMTLS = h.requireDeviceMTLS;
  settings.controllerStateConfigured = !isSpaceText(h.controllerAgentState);
  settings.sessionQueueBytes = static_cast<std::size_t>(h.sessionQueueBytes);
  if (h.upstreamDialRate > 0) {
    settings.upstreamDialRate = std::make_shared<DialRate>(h.upstreamDialRate);
  }
  auto metrics = std::make_shared<RelayMetrics>();
  auto relay = std::make_shared<Relay>(settings, parent, proxy, state, scope, metrics);

  const bool tlsRequested = !h.tlsCert.empty() || !h.tlsKey.empty();
  if (h.requireDeviceMTLS && (!tlsRequested || h.tlsClientCA.empty())) {
    return refuse(2, "--require-device-mtls requires --tls-cert, --tls-key, and --tls-client-ca");
  }
  if (tlsRequested && (h.tlsCert.empty() || h.tlsKey.empty())) {
    return refuse(2, "both --tls-cert and --tls-key are required together");
  }
  std::shared_ptr<const transport::ServerTLS> serverTLS;
  if (tlsRequested) {
    auto tls = transport::NewServerTLSConfig(h.tlsCert, h.tlsKey, h.tlsClientCA);
    if (!tls) return refuse(1, "configure downstream TLS: " + tls.error().message());
    serverTLS = *tls;
  }

  transport::ServerOptions options;
  options.headerTimeout = std::chrono::seconds(10);
  options.bodyLimit = kMaxEnrollmentBytes;
  options.oversizeToHandler = true;
  options.connectionLoops = loops.executors();
  auto server = transport::HttpServer::create(
      loops.executor(0), [relay](transport::ServerExchange& ex) { return relay->handle(ex); },
      serverTLS, options);

  const auto bound = listenOn(*server, h.listen);
  log::info("korvo-cluster-host listening", {{"addr", h.listen},
                                             {"upstream", upstreamText},
                                             {"scope_cluster", h.scopeCluster},
                                             {"tls", tlsRequested},
                                             {"device_mtls", h.requireDeviceMTLS},
                                             {"upstream_mtls", h.requireUpstreamMTLS},
                                             {"bound", boundText(bound)}});
  std::optional<Error> failed;
  if (!bound) failed = bound.error();

  // The metrics listener is plain HTTP on an address of its own, so that
  // scrapes never pass the downstream TLS and device gate.
  std::shared_ptr<transport::HttpServer> metricsServer;
  if (!failed && !h.metricsListen.empty()) {
    transport::ServerOptions metricsOptions;
    metricsOptions.headerTimeout = std::chrono::seconds(10);
    metricsOptions.bodyLimit = 64u << 10;
    metricsServer = transport::HttpServer::create(
        loops.executor(0),
        [metrics, state](transport::ServerExchange& ex) {
          return serveMetrics(ex, *metrics, *state);
        },
        nullptr, metricsOptions);
    const auto metricsBound = listenOn(*metricsServer, h.metricsListen);
    log::info("metrics listening", {{"addr", h.metricsListen}, {"bound", boundText(metricsBound)}});
    if (!metricsBound) failed = metricsBound.error();
  }

  if (failed) {
    log::error("serve", {{"err", *failed}});
  } else {
    server->start();
    if (metricsServer) metricsServer->start();
    // What the handshakes of a storm of sessions (a restart, a parent that
    // came back) freed goes back to the system once the storm is over.
    TrimAfterBurst trim(kTrimBurst, kTrimQuiet);
    while (!root.waitFor(kTrimCheck)) {
      trim.settle(metrics->sessionsTotal.load(std::memory_order_relaxed) +
                  metrics->parentDials.load(std::memory_order_relaxed));
    }

    // The orderly stop: no new connections, up to 10 seconds for requests
    // in progress; WebSocket sessions end with the process.
    server->stopAccepting();
    if (metricsServer) metricsServer->stopAccepting();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server->activeRequests() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    relay->cancel();
    server->stop();
    if (metricsServer) metricsServer->stop();
  }
  loops.stop();
  signals.reset();
  return 0;
}

}  // namespace korvo::relay
