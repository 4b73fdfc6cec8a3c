#include "agent/control/supervisor.h"

#include <malloc.h>
#include <signal.h>

#include <boost/asio/signal_set.hpp>
#include <random>

#include "agent/agent_handlers.h"
#include "agent/agent_metrics.h"
#include "agent/commands/command_runner.h"
#include "agent/control/heartbeat.h"
#include "agent/task_group.h"
#include "agent/control/telemetry.h"
#include "base/encoding.h"
#include "base/logger.h"
#include "base/resident.h"
#include "transport/http_server.h"
#include "transport/metrics_text.h"

namespace korvo::agent {
namespace {

using std::chrono::seconds;

// The journal's and the ledger's saves: one each at a time.
constexpr std::size_t kSaveThreads = 2;
// Command tasks and desired-state jobs running at once; more wait in turn.
// A burst of commands costs this many threads at most, and a command that
// hangs holds one until its time limit.
constexpr std::size_t kTaskThreads = 32;

Duration randomSpread() {
  thread_local std::mt19937 rng(std::random_device{}());
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 799)(rng));
}

// A state enrolled with other settings belongs to another control
// identity: only the device key survives.
AgentState alignWithConfig(AgentState state, const Config& config) {
  if (!state.Manager.empty() &&
      (state.Manager != config.Manager || state.ClusterID != config.ClusterID ||
       state.Role != config.Role || state.DeploymentID != config.DeploymentID)) {
    AgentState kept;
    kept.DeviceIdentity = state.DeviceIdentity;
    kept.DevicePrivateKey = state.DevicePrivateKey;
    return kept;
  }
  return state;
}

// Start-up touches much code the agent will not run again (see
// releaseCodePages); once the agent has settled it lets go of those pages,
// and of heap memory freed meanwhile, and does so again now and then.
net::Task<void> keepResidentSetSmall(Context ctx) {
  for (Duration wait = seconds(30);; wait = std::chrono::minutes(10)) {
    auto slept = co_await net::sleepFor(ctx, wait);
    if (!slept) co_return;
    releaseCodePages();
    ::malloc_trim(0);
  }
}

class Supervisor {
 public:
  Supervisor(const Context& ctx, const Config& config, SupervisorOptions options)
      : ctx_(ctx), config_(config), options_(std::move(options)) {
    if (!options_.spread) options_.spread = randomSpread;
  }

  Result<void> run() {
    if (auto started = start(); !started) return started;
    std::size_t index = 0;
    Duration backoff = seconds(1);
    while (!ctx_.done()) {
      // Certificate renewal before it enters its last 6 hours.
      if (deviceCertificateNeedsRenewal(config_.RequireMTLS, options_.clock.now(), state_)) {
        metrics_->enrolling();
        auto renewed = io_.run(enrollWithRetry(ctx_, config_, state_, options_.clock));
        if (!renewed) return fail(renewed.error());
        state_ = std::move(*renewed);
        if (auto saved = save(); !saved) return saved;
        log::info("Agent mTLS certificate renewed",
                  {{"node_id", state_.NodeID},
                   {"expires_at", formatRFC3339(state_.DeviceCertificateExpiresAt)}});
      }

      const auto endpoints = controllerControlEndpoints(config_, state_);
      if (index >= endpoints.size()) index = 0;
      const ControlEndpoint endpoint = endpoints[index];

      // A node asks to be served by the controller it is about to use.
      if (config_.Role == "node" && !endpoint.NodeID.empty() && !state_.ControllerNodeID.empty() &&
          endpoint.NodeID != state_.ControllerNodeID) {
        metrics_->enrolling();
        auto moved = io_.run(enrollAt(ctx_, endpoint, config_, state_, options_.clock));
        if (moved) {
          state_ = std::move(*moved);
          if (auto saved = save(); !saved) return saved;
          log::info("Agent controller assignment changed",
                    {{"node_id", state_.NodeID},
                     {"controller_node_id", state_.ControllerNodeID},
                     {"assignment_epoch", state_.AssignmentEpoch},
                     {"endpoint", endpoint.URL}});
          backoff = seconds(1);
          index = 0;
          continue;
        }
        log::warn("controller failover enrollment unavailable",
                  {{"endpoint", endpoint.URL}, {"err", moved.error()}, {"retry_in", backoff}});
        index = (index + 1) % endpoints.size();
        if (!waitToReconnect(backoff)) break;
        backoff = std::min<Duration>(backoff * 2, seconds(60));
        continue;
      }

      Duration lasted(0);
      metrics_->connecting(endpoint.URL, endpoint.NodeID);
      Error ended = [&] {
        // A re-enrollment that took a new node ID may have failed to open
        // its files; no session runs without them.
        if (!journal_) {
          if (auto opened = openFiles(); !opened) return opened.error();
        }
        return runSession(endpoint, lasted);
      }();
      if (ctx_.done()) break;

      if (isError(ended, kCredentialRejected)) {
        auto renewed = reenroll(endpoint);
        if (!renewed) return fail(renewed.error());
        if (*renewed == std::nullopt) {
          log::info("agent re-enrolled", {{"node_id", state_.NodeID}});
          backoff = seconds(1);
          index = 0;
          continue;
        }
        ended = **renewed;
      }

      const Duration delay = lasted < config_.Heartbeat * 2 ? backoff : seconds(1);
      log::warn("control connection closed",
                {{"endpoint", endpoint.URL}, {"err", ended}, {"retry_in", delay}});
      index = (index + 1) % endpoints.size();
      if (!waitToReconnect(delay)) break;
      backoff = std::min<Duration>(delay * 2, seconds(60));
    }
    return fail(ctx_.err().value_or(kCanceled));
  }

  // Command tasks were cancelled with their sessions; they only finish
  // their bookkeeping now.
  bool tasksEndWithin(Duration grace) { return tasks_.joinWithin(grace); }

  ~Supervisor() {
    // No scrape reads the supervisor's tables once it is going.
    if (metricsServer_) metricsServer_->stop();
    if (signals_) {
      (void)io_.run([](std::unique_ptr<net::asio::signal_set> set) -> net::Task<Result<void>> {
        set.reset();  // on its loop
        co_return Result<void>{};
      }(std::move(signals_)));
    }
    metrics_->forgetSources();
    tasks_.joinAll();
  }

 private:
  // The wait before the next connection, randomly spread; false when the
  // agent stops first.
  bool waitToReconnect(Duration delay) {
    const Duration wait = delay + options_.spread();
    metrics_->reconnectWaiting(wait);
    return options_.wait(ctx_, wait);
  }

  // The metrics listener, when one is asked for: plain HTTP on the agent's
  // own event loop, up before the first enrollment so that an agent that
  // cannot enroll can be watched too. A busy or unusable address stops the
  // agent at start.
  Result<void> startMetrics() {
    metrics_->watchGate(&gate_);
    if (config_.MetricsListen.empty()) return {};
    auto address = transport::splitListenAddress(config_.MetricsListen);
    if (!address) return fail(address.error().wrap("metrics listener"));
    transport::ServerOptions options;
    options.headerTimeout = seconds(10);
    options.bodyLimit = 64u << 10;
    metricsServer_ = transport::HttpServer::create(
        io_.executor(),
        [metrics = metrics_](transport::ServerExchange& ex) {
          return transport::serveMetrics(ex, [metrics] { return metrics->render(); });
        },
        nullptr, options);
    auto bound = metricsServer_->listen(address->first, address->second);
    if (!bound) return fail(bound.error().wrap("metrics listener " + config_.MetricsListen));
    const auto ip = bound->address();
    const std::string boundText = (ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string()) +
                                  ":" + std::to_string(bound->port());
    if (isLoopbackListen(config_.MetricsListen)) {
      log::info("metrics listening", {{"addr", config_.MetricsListen}, {"bound", boundText}});
    } else {
      log::warn("metrics listening beyond this host",
                {{"addr", config_.MetricsListen}, {"bound", boundText}});
    }
    metricsServer_->start();
    return {};
  }

  // One session under its deadline; `lasted` is how long it ran.
  Error runSession(const ControlEndpoint& endpoint, Duration& lasted) {
    // The session ends before the certificate enters its renewal window.
    Context sessionCtx = ctx_.child();
    if (!state_.DeviceCertificateExpiresAt.isZero()) {
      const Duration left =
          state_.DeviceCertificateExpiresAt.add(-std::chrono::hours(6)).sub(options_.clock.now());
      // On the event loop's timers: an idle agent keeps no timer thread.
      if (left.count() > 0) sessionCtx = ctx_.withTimeout(left, net::loopTimers(io_.executor()));
    }
    const auto started = options_.monotonic();
    // The whole session is one task on the event loop; this thread only
    // waits for its end.
    auto session = io_.run([](Context c, ControlEndpoint e, const Config& config,
                              const AgentState& state,
                              SessionEnv& env) -> net::Task<Result<std::optional<Error>>> {
      co_return std::optional<Error>(
          co_await connect(std::move(c), std::move(e), config, state, env));
    }(sessionCtx, endpoint, config_, state_, *env_));
    Error ended = !session ? session.error() : session->value_or(Error("control session ended"));
    lasted = std::chrono::duration_cast<Duration>(options_.monotonic() - started);
    sessionCtx.cancel();
    return ended;
  }

  Result<void> save() { return saveState(config_.StatePath, state_, *options_.files); }

  Result<void> start() {
    if (options_.stopOnSignals) {
      // Watched on the event loop rather than by a thread of their own.
      signals_ = std::make_unique<net::asio::signal_set>(io_.executor(), SIGINT, SIGTERM);
      signals_->async_wait([ctx = ctx_](const boost::system::error_code& ec, int) {
        if (!ec) ctx.cancel();
      });
    }
    net::asio::co_spawn(io_.executor(), keepResidentSetSmall(ctx_),
                        net::logFailure("release code pages"));
    if (auto listening = startMetrics(); !listening) return listening;
    if (auto loaded = loadState(config_.StatePath)) {
      state_ = std::move(*loaded);
    } else if (!isNotFound(loaded.error())) {
      return fail(loaded.error());
    }
    state_ = alignWithConfig(std::move(state_), config_);
    auto ensured = ensureDeviceIdentity(std::move(state_));
    if (!ensured) return fail(ensured.error());
    state_ = std::move(*ensured);
    if (auto saved = save(); !saved) return saved;

    if (state_.NodeID.empty() || state_.ConnectionToken.empty() ||
        deviceCertificateNeedsRenewal(config_.RequireMTLS, options_.clock.now(), state_)) {
      metrics_->enrolling();
      auto enrolled = io_.run(enrollWithRetry(ctx_, config_, state_, options_.clock));
      if (!enrolled) return fail(enrolled.error());
      state_ = std::move(*enrolled);
      if (auto saved = save(); !saved) return saved;
      log::info("agent enrolled", {{"node_id", state_.NodeID}, {"instance_id", state_.InstanceID}});
    }

    auto session = newUUID();
    if (!session) return fail(session.error());
    sessionID_ = *session;
    if (auto opened = openFiles(); !opened) return opened;

    env_ = std::make_unique<SessionEnv>(SessionEnv{
        io_, gate_, journal_, ledger_, saves_, tasks_,
        [this](const Context& ctx, std::shared_ptr<ControlWriter> writer) {
          return heartbeatLoop(ctx, std::move(writer), telemetry_, config_, {},
                               [metrics = metrics_](Time at) { metrics->heartbeatSent(at); });
        },
        [this](const Context& ctx, std::shared_ptr<ControlWriter> writer,
               std::shared_ptr<AgentCommandLedger> ledger, const std::string& instanceID,
               const protocol::Command& command) {
          metrics_->commandStarted();
          tasks_.start([ctx, writer, ledger, instanceID, command, config = config_,
                        restart = options_.restartAgent, metrics = metrics_] {
            executeAndReport(
                ctx, *writer,
                [ledger, metrics](const protocol::Command& c, std::string_view status,
                                  std::string_view result) {
                  auto completed = ledger->complete(c, status, result);
                  if (completed) metrics->commandFinished(status);
                  return completed;
                },
                instanceID, config, command, ExecuteOptions{nullptr, restart});
            metrics->commandEnded();
          });
        },
        options_.handlers ? options_.handlers : [this] {
          auto handlers = std::make_unique<AgentHandlers>(gate_, config_, io_.executor());
          metrics_->watchRemoteAccess(handlers->tunnels(), handlers->shells());
          return std::unique_ptr<SessionHandlers>(std::move(handlers));
        },
        metrics_});
    return {};
  }

  // Opens the journal and the ledger for the state's node ID.
  Result<void> openFiles() {
    auto journal = openAgentEventJournal(config_.StatePath + ".outbox", config_.Manager,
                                         state_.NodeID, *options_.files);
    if (!journal) return fail(journal.error());
    if (journal->saveError) return fail(*journal->saveError);
    auto ledger = openAgentCommandLedger(config_.StatePath + ".commands", config_.Manager,
                                         state_.NodeID, sessionID_, *options_.files);
    if (!ledger) return fail(ledger.error());
    if (ledger->saveError) return fail(*ledger->saveError);
    journal_ = journal->journal;
    ledger_ = ledger->ledger;
    metrics_->watchJournal(journal_);
    if (env_) {
      env_->journal = journal_;
      env_->ledger = ledger_;
    }
    return {};
  }

  // After a rejected credential: one enrollment at the same endpoint, then
  // the journal and ledger of the identity it gave. Nothing when all went
  // well, the error that takes the session's place otherwise; a failure to
  // save the state is fatal.
  Result<std::optional<Error>> reenroll(const ControlEndpoint& endpoint) {
    auto enrolled = io_.run(enrollAt(ctx_, endpoint, config_, state_, options_.clock));
    if (!enrolled) return std::optional<Error>(enrolled.error());
    state_ = std::move(*enrolled);
    if (auto saved = save(); !saved) return fail(saved.error());
    // Exactly one live journal and ledger per file: command tasks of the
    // ended session still hold these objects and keep writing through them.
    // The same identity keeps them; another one fences them off first, so
    // that nothing of the old identity is written after its files are set
    // aside.
    if (journal_ && journal_->nodeID() == state_.NodeID) return std::optional<Error>();
    if (journal_) journal_->retire();
    if (ledger_) ledger_->retire();
    journal_.reset();
    ledger_.reset();
    // On failure no session runs until a later round opens them.
    if (auto opened = openFiles(); !opened) return std::optional<Error>(opened.error());
    return std::optional<Error>();
  }

  Context ctx_;
  const Config config_;
  SupervisorOptions options_;
  std::shared_ptr<AgentMetrics> metrics_ = std::make_shared<AgentMetrics>();
  transport::IoRuntime io_;
  std::shared_ptr<transport::HttpServer> metricsServer_;
  std::unique_ptr<net::asio::signal_set> signals_;
  AgentState state_;
  std::string sessionID_;
  std::shared_ptr<AgentEventJournal> journal_;
  std::shared_ptr<AgentCommandLedger> ledger_;
  ConvergenceGate gate_;
  TelemetryCollector telemetry_;
  // Both end before the event loop, to which their work posts results;
  // command tasks store events through the save pool, which ends after
  // them.
  TaskPool saves_{kSaveThreads};
  TaskPool tasks_{kTaskThreads};
  std::unique_ptr<SessionEnv> env_;
};

}  // namespace

Result<void> runSupervisor(const Context& ctx, const Config& config, SupervisorOptions options) {
  const Duration grace = options.stopGrace;
  const auto leave = options.leave;
  auto supervisor = std::make_unique<Supervisor>(ctx, config, std::move(options));
  auto result = supervisor->run();
  if (leave && !supervisor->tasksEndWithin(grace)) leave(result);
  return result;
}

}  // namespace korvo::agent
