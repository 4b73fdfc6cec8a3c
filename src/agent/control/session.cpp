#include "agent/control/session.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>

#include "agent/convergence_queue.h"
#include "base/logger.h"
#include "transport/url.h"

namespace korvo::agent {

namespace asio = net::asio;

const Error kCredentialRejected =
    Error::sentinel("Agent connection credential rejected; re-enrollment required");

namespace {

constexpr std::size_t kQueueCapacity = 64;

// The reader and its dispatch, for one live connection: one path for
// every message type.
class Session {
 public:
  Session(const Context& sessionCtx, const Config& config, const AgentState& state,
          SessionEnv& env, std::shared_ptr<transport::WebSocket> socket,
          std::shared_ptr<SessionWriter> writer)
      : ctx_(sessionCtx),
        config_(config),
        state_(state),
        env_(env),
        socket_(std::move(socket)),
        writer_(std::move(writer)),
        handlers_(env.handlers ? env.handlers() : std::make_unique<SessionHandlers>()),
        queue_(ConvergenceQueue::start(socket_->executor(), sessionCtx, kQueueCapacity,
                                       env.tasks)),
        ackFailed_(std::make_shared<std::optional<Error>>()) {
    writer_->onAcknowledgeFailed([failed = ackFailed_, ctx = ctx_](Error err) {
      if (!*failed) *failed = std::move(err);
      ctx.cancel();
    });
  }

  net::Task<Error> readLoop() {
    // The end of the session while a read waits starts a normal close, so
    // the read ends once the peer answers, or after 2 seconds at most.
    net::CancelGuard closeOnDone(ctx_, socket_->executor(), [socket = socket_] {
      asio::co_spawn(socket->executor(),
                     transport::closeWithin(socket, 1000, std::string(), std::chrono::seconds(2)),
                     net::logFailure("websocket close"));
    });
    for (;;) {
      auto message = co_await socket_->read();
      if (!message) {
        if (*ackFailed_) {
          messageFailed_ = true;
          co_return **ackFailed_;
        }
        if (auto e = ctx_.err()) co_return *e;
        co_return message.error();
      }
      auto decoded = protocol::decodeManagerMessage(message->data);
      if (!decoded) {
        log::warn("invalid manager message", {{"err", decoded.error()}});
        continue;
      }
      auto handled = co_await dispatch(*decoded);
      if (!handled) {
        messageFailed_ = true;
        co_return *ackFailed_ ? **ackFailed_ : handled.error();
      }
    }
  }

  // Whether the reader ended on a message it could not handle rather than
  // on the connection.
  bool messageFailed() const { return messageFailed_; }

  SessionHandlers& handlers() { return *handlers_; }
  ConvergenceQueue& queue() { return *queue_; }

 private:
  using In = protocol::InboundType;

  net::Task<Result<void>> dispatch(protocol::ManagerMessage& m) {
    switch (protocol::inboundType(m.Type)) {
      case In::Command:
        if (m.Command) co_return co_await runCommand(*m.Command);
        co_return Result<void>{};
      case In::EventAck:
        // Removed with the writer's next save; a failure ends the session
        // from there (see the constructor).
        writer_->acknowledge(m.EventID);
        co_return Result<void>{};
      case In::DesiredSnapshot:
        if (config_.Role == "controller") co_return Result<void>{};
        for (const auto& instance : m.Instances) {
          if (instance.ID != state_.InstanceID) continue;
          // Jobs are named before they are awaited: g++ 12 destroys
          // temporaries of an awaited expression twice.
          ConvergenceQueue::Job job = runStateJob(instance);
          auto queued = co_await queue_->push(std::move(job));
          if (!queued) co_return queued;
        }
        co_return Result<void>{};
      case In::DesiredInstance:
        if (config_.Role == "controller" || !m.Instance || m.Instance->ID != state_.InstanceID) {
          co_return Result<void>{};
        }
      {
        ConvergenceQueue::Job job = runStateJob(*m.Instance);
        co_return co_await queue_->push(std::move(job));
      }
      case In::DesiredConfig: {
        if (!m.Config) co_return Result<void>{};
        ConvergenceQueue::Job job = [ctx = ctx_, writer = writer_, handlers = handlers_,
                                     config = *m.Config] {
          handlers->configJob(ctx, *writer, config);
        };
        co_return co_await queue_->push(std::move(job));
      }
      case In::DesiredExtensions: {
        if (!m.Extensions) co_return Result<void>{};
        ConvergenceQueue::Job job = [ctx = ctx_, writer = writer_, handlers = handlers_,
                                     ext = *m.Extensions] {
          handlers->extensionsJob(ctx, *writer, ext);
        };
        co_return co_await queue_->push(std::move(job));
      }
      case In::TunnelRequest:
        if (m.Request) handlers_->tunnelRequest(ctx_, writer_, *m.Request);
        co_return Result<void>{};
      case In::TunnelWebSocketOpen:
        if (m.Request) handlers_->tunnelOpen(ctx_, writer_, *m.Request);
        co_return Result<void>{};
      case In::TunnelWebSocketFrame:
        if (m.Frame) {
          if (auto waitForRoom = handlers_->tunnelFrame(std::move(*m.Frame))) {
            co_await std::move(*waitForRoom);
          }
        }
        co_return Result<void>{};
      case In::TunnelWebSocketClose:
        if (m.Close) handlers_->tunnelClose(*m.Close);
        co_return Result<void>{};
      case In::ShellOpen:
        if (m.ShellOpen) handlers_->shellOpen(ctx_, writer_, *m.ShellOpen);
        co_return Result<void>{};
      case In::ShellFrame:
        if (m.ShellFrame) handlers_->shellFrame(*m.ShellFrame);
        co_return Result<void>{};
      case In::ShellResize:
        if (m.ShellResize) handlers_->shellResize(*m.ShellResize);
        co_return Result<void>{};
      case In::ShellClose:
        if (m.ShellClose) handlers_->shellClose(*m.ShellClose);
        co_return Result<void>{};
      case In::Unknown:
        co_return Result<void>{};
    }
    co_return Result<void>{};
  }

  // A job holds what it uses: it may still run on its thread while the
  // session winds down, until the queue has stopped.
  ConvergenceQueue::Job runStateJob(const protocol::KorvoInstance& instance) {
    return [ctx = ctx_, writer = writer_, handlers = handlers_, instance] {
      handlers->runStateJob(ctx, *writer, instance);
    };
  }

  // Every delivery is acknowledged with a new "command.accepted"; the
  // ledger decides whether the command runs, waits or is answered. The
  // event is on disk before the ledger is asked, and the ledger's record
  // before the command runs.
  net::Task<Result<void>> runCommand(const protocol::Command& command) {
    JsonFields accepted = protocol::commandAcceptedMessage(command.ID);
    auto acknowledged = co_await writer_->writeEventFromLoop(std::move(accepted));
    if (!acknowledged) co_return acknowledged;
    auto begin = [ledger = env_.ledger, command] { return ledger->begin(command); };
    auto begun = co_await env_.saves.run(std::move(begin));
    if (!begun) co_return fail(begun.error().wrap("begin command " + command.ID));
    const auto& [outcome, record] = *begun;
    switch (outcome) {
      case BeginOutcome::Execute:
        env_.startCommand(ctx_, writer_, env_.ledger, state_.InstanceID, command);
        co_return Result<void>{};
      case BeginOutcome::Answer: {
        JsonFields answer = protocol::commandResultMessage(command.ID, record.Status, record.Result);
        co_return co_await writer_->writeEventFromLoop(std::move(answer));
      }
      case BeginOutcome::Wait:
        co_return Result<void>{};
    }
    co_return Result<void>{};
  }

  Context ctx_;
  const Config& config_;
  const AgentState& state_;
  SessionEnv& env_;
  std::shared_ptr<transport::WebSocket> socket_;
  std::shared_ptr<SessionWriter> writer_;
  std::shared_ptr<SessionHandlers> handlers_;
  std::shared_ptr<ConvergenceQueue> queue_;
  // Set, on the loop, by the writer when an acknowledgement could not be
  // saved.
  std::shared_ptr<std::optional<Error>> ackFailed_;
  bool messageFailed_ = false;
};

// Why a session ended, for the metrics: its context's end, or else what
// its read loop stopped on.
SessionEnd endOfSession(const Context& ctx, bool messageFailed) {
  if (ctx.done()) {
    const auto err = ctx.err();
    return err && isError(*err, kDeadlineExceeded) ? SessionEnd::kCertificateRenewal
                                                   : SessionEnd::kStopped;
  }
  return messageFailed ? SessionEnd::kMessageFailed : SessionEnd::kConnectionLost;
}

}  // namespace

Duration keepAliveIdleTimeout(Duration heartbeat) {
  return std::clamp<Duration>(heartbeat * 2, std::chrono::seconds(2), std::chrono::seconds(60));
}

Result<std::string> connectURL(const std::string& endpointURL, const std::string& nodeID,
                               std::int64_t assignmentEpoch) {
  auto url = transport::parseURL(endpointURL);
  if (!url) return fail(url.error());
  return protocol::connectURL(url->scheme, url->authority(), nodeID, assignmentEpoch);
}

net::Task<Error> connect(Context ctx, ControlEndpoint endpoint, const Config& config,
                         const AgentState& state, SessionEnv& env) {
  auto url = connectURL(endpoint.URL, state.NodeID, state.AssignmentEpoch);
  if (!url) co_return url.error();
  auto client = controlHTTPClient(endpoint, true, Duration(0), config, state);
  if (!client) co_return client.error();

  transport::WebSocketDialOptions options;
  options.dial.tls = (*client)->tls();
  options.dial.proxy = transport::ProxySettings::fromEnvironment();
  options.headers = {{"Authorization", "Bearer " + state.ConnectionToken},
                     {"X-Korvo-Protocol-Version", "1.0"}};
  options.readLimit = protocol::kMaxMessageBytes;
  options.idleTimeout = keepAliveIdleTimeout(config.Heartbeat);
  const auto dialFailed = [&env] {
    if (env.metrics) env.metrics->dialFailed();
  };
  auto dialed = co_await transport::dialWebSocket(ctx, *url, std::move(options));
  if (!dialed.socket) {
    dialFailed();
    if (dialed.refused) {
      const int status = dialed.refused->status;
      if (status == 401 || status == 404 || status == 409) {
        co_return Error::wrapping(kCredentialRejected, kCredentialRejected.message() +
                                                           ": status " + std::to_string(status));
      }
    }
    co_return dialed.error.value_or(Error("websocket dial failed"));
  }

  std::shared_ptr<transport::WebSocket> socket = std::move(dialed.socket);
  if (env.metrics) env.metrics->sessionStarted();
  log::info("agent connected", {{"node_id", state.NodeID},
                                {"controller", endpoint.NodeID},
                                {"endpoint", endpoint.URL},
                                {"assignment_epoch", state.AssignmentEpoch}});
  auto writer = SessionWriter::start(socket, env.journal, env.saves);
  // Nothing else is submitted before the stored events are all written.
  if (auto replayed = co_await writer->replayEvents(); !replayed) {
    co_await writer->close();
    if (env.metrics) {
      env.metrics->sessionEnded(ctx.done() ? endOfSession(ctx, false) : SessionEnd::kReplayFailed);
    }
    co_return replayed.error().wrap("replay Agent event Journal");
  }

  const Context sessionCtx = ctx.child();
  Session session(sessionCtx, config, state, env, socket, writer);
  if (env.heartbeat) {
    asio::co_spawn(socket->executor(), env.heartbeat(sessionCtx, writer),
                   net::logFailure("heartbeat"));
  }
  Error ended = co_await session.readLoop();
  if (env.metrics) env.metrics->sessionEnded(endOfSession(ctx, session.messageFailed()));
  sessionCtx.cancel();
  session.handlers().closeShells();
  session.handlers().closeTunnels();
  co_await writer->close();
  // A desired-state job still running returns soon, its context being
  // cancelled; the session's handlers stay until then.
  co_await session.queue().stopped();
  co_return ended;
}

}  // namespace korvo::agent
