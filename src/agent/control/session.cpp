#include "agent/control/session.h"

#include <algorithm>
#include <thread>

#include "agent/convergence_queue.h"
#include "base/json_reader.h"
#include "base/logger.h"
#include "transport/blocking_websocket.h"
#include "transport/url.h"

namespace korvo::agent {

const Error kCredentialRejected =
    Error::sentinel("Agent connection credential rejected; re-enrollment required");

namespace {

constexpr std::size_t kQueueCapacity = 64;

// A look at the type before the whole message is decoded: only messages
// the event loop may take are decoded there.
bool mayBeTakenOnLoop(std::string_view data) {
  auto type = rawMember(data, "type");
  if (!type || !*type) return false;
  const std::string_view token = **type;
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
  return protocol::isTunnelMessage(protocol::inboundType(token.substr(1, token.size() - 2)));
}

// What the connection hands over on the loop as it reads; a message not
// taken, or not decodable, goes on to the read loop (which reports it).
net::Task<bool> takeFromConnection(SessionHandlers::LoopTaker take,
                                   const transport::WsMessage& message) {
  if (!mayBeTakenOnLoop(message.data)) co_return false;
  auto decoded = protocol::decodeManagerMessage(message.data);
  if (!decoded) co_return false;
  const bool taken = co_await take(*decoded);
  co_return taken;
}

// The read loop and its dispatch, for one live connection.
class Session {
 public:
  Session(const Context& sessionCtx, const Config& config, const AgentState& state, SessionEnv& env,
          std::shared_ptr<transport::BlockingWebSocket> conn, std::shared_ptr<LockedWriter> writer)
      : ctx_(sessionCtx),
        config_(config),
        state_(state),
        env_(env),
        conn_(std::move(conn)),
        writer_(std::move(writer)),
        handlers_(env.handlers ? env.handlers() : std::make_unique<SessionHandlers>()),
        queue_(sessionCtx, kQueueCapacity) {
    // Before the first read, which starts reading ahead on the loop.
    if (auto take = handlers_->loopTaker(ctx_, writer_)) {
      conn_->takeOnLoop([take = std::move(take)](const transport::WsMessage& message) {
        return takeFromConnection(take, message);
      });
    }
  }

  Error readLoop() {
    for (;;) {
      auto message = conn_->read(ctx_);
      if (!message) return message.error();
      auto decoded = protocol::decodeManagerMessage(message->data);
      if (!decoded) {
        log::warn("invalid manager message", {{"err", decoded.error()}});
        continue;
      }
      if (auto handled = dispatch(*decoded); !handled) {
        messageFailed_ = true;
        return handled.error();
      }
    }
  }

  // Whether the loop ended on a message it could not handle rather than
  // on the connection.
  bool messageFailed() const { return messageFailed_; }

  SessionHandlers& handlers() { return *handlers_; }

 private:
  using In = protocol::InboundType;

  Result<void> dispatch(protocol::ManagerMessage& m) {
    switch (protocol::inboundType(m.Type)) {
      case In::Command:
        if (m.Command) return runCommand(*m.Command);
        return {};
      case In::EventAck:
        if (writer_->hasJournal()) {
          if (auto acked = env_.journal->acknowledge(m.EventID); !acked) {
            return fail(acked.error().wrap("acknowledge Agent event " + m.EventID));
          }
        }
        return {};
      case In::DesiredSnapshot:
        if (config_.Role == "controller") return {};
        for (const auto& instance : m.Instances) {
          if (instance.ID != state_.InstanceID) continue;
          if (auto q = queueJob([this, instance] {
                handlers_->runStateJob(ctx_, *writer_, instance);
              });
              !q) {
            return q;
          }
        }
        return {};
      case In::DesiredInstance:
        if (config_.Role == "controller" || !m.Instance || m.Instance->ID != state_.InstanceID) {
          return {};
        }
        return queueJob([this, instance = *m.Instance] {
          handlers_->runStateJob(ctx_, *writer_, instance);
        });
      case In::DesiredConfig:
        if (!m.Config) return {};
        return queueJob([this, config = *m.Config] { handlers_->configJob(ctx_, *writer_, config); });
      case In::DesiredExtensions:
        if (!m.Extensions) return {};
        return queueJob([this, ext = *m.Extensions] {
          handlers_->extensionsJob(ctx_, *writer_, ext);
        });
      case In::TunnelRequest:
        if (m.Request) handlers_->tunnelRequest(ctx_, writer_, *m.Request);
        return {};
      case In::TunnelWebSocketOpen:
        if (m.Request) handlers_->tunnelOpen(ctx_, writer_, *m.Request);
        return {};
      case In::TunnelWebSocketFrame:
        if (m.Frame) handlers_->tunnelFrame(*m.Frame);
        return {};
      case In::TunnelWebSocketClose:
        if (m.Close) handlers_->tunnelClose(*m.Close);
        return {};
      case In::ShellOpen:
        if (m.ShellOpen) handlers_->shellOpen(ctx_, writer_, *m.ShellOpen);
        return {};
      case In::ShellFrame:
        if (m.ShellFrame) handlers_->shellFrame(*m.ShellFrame);
        return {};
      case In::ShellResize:
        if (m.ShellResize) handlers_->shellResize(*m.ShellResize);
        return {};
      case In::ShellClose:
        if (m.ShellClose) handlers_->shellClose(*m.ShellClose);
        return {};
      case In::Unknown:
        return {};
    }
    return {};
  }

  Result<void> queueJob(ConvergenceQueue::Job job) { return queue_.push(std::move(job)); }

  // Every delivery is acknowledged with a new "command.accepted"; the
  // ledger decides whether the command runs, waits or is answered.
  Result<void> runCommand(const protocol::Command& command) {
    if (auto w = writer_->writeEvent(ctx_, protocol::commandAcceptedMessage(command.ID)); !w) {
      return w;
    }
    auto begun = env_.ledger->begin(command);
    if (!begun) return fail(begun.error().wrap("begin command " + command.ID));
    const auto& [outcome, record] = *begun;
    switch (outcome) {
      case BeginOutcome::Execute:
        env_.startCommand(ctx_, writer_, env_.ledger, state_.InstanceID, command);
        return {};
      case BeginOutcome::Answer:
        return writer_->writeEvent(
            ctx_, protocol::commandResultMessage(command.ID, record.Status, record.Result));
      case BeginOutcome::Wait:
        return {};
    }
    return {};
  }

  Context ctx_;
  const Config& config_;
  const AgentState& state_;
  SessionEnv& env_;
  std::shared_ptr<transport::BlockingWebSocket> conn_;
  std::shared_ptr<LockedWriter> writer_;
  std::unique_ptr<SessionHandlers> handlers_;
  ConvergenceQueue queue_;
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

Error connect(const Context& ctx, const ControlEndpoint& endpoint, const Config& config,
              const AgentState& state, SessionEnv& env) {
  auto url = connectURL(endpoint.URL, state.NodeID, state.AssignmentEpoch);
  if (!url) return url.error();
  auto client = controlHTTPClient(endpoint, true, Duration(0), config, state);
  if (!client) return client.error();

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
  auto dialed = env.io.run([](Context c, std::string u,
                              transport::WebSocketDialOptions o)
                               -> net::Task<Result<transport::WebSocketDialResult>> {
    co_return co_await transport::dialWebSocket(c, u, std::move(o));
  }(ctx, *url, std::move(options)));
  if (!dialed) {
    dialFailed();
    return dialed.error();
  }
  if (!dialed->socket) {
    dialFailed();
    if (dialed->refused) {
      const int status = dialed->refused->status;
      if (status == 401 || status == 404 || status == 409) {
        return Error::wrapping(kCredentialRejected, kCredentialRejected.message() +
                                                        ": status " + std::to_string(status));
      }
    }
    return dialed->error.value_or(Error("websocket dial failed"));
  }

  auto conn = std::make_shared<transport::BlockingWebSocket>(env.io, std::move(dialed->socket));
  if (env.metrics) env.metrics->sessionStarted();
  log::info("agent connected", {{"node_id", state.NodeID},
                                {"controller", endpoint.NodeID},
                                {"endpoint", endpoint.URL},
                                {"assignment_epoch", state.AssignmentEpoch}});
  auto writer = std::make_shared<LockedWriter>(conn, env.journal);
  if (auto replayed = writer->replayEvents(ctx); !replayed) {
    writer->closeConnection();
    if (env.metrics) {
      env.metrics->sessionEnded(ctx.done() ? endOfSession(ctx, false) : SessionEnd::kReplayFailed);
    }
    return replayed.error().wrap("replay Agent event Journal");
  }

  const Context sessionCtx = ctx.child();
  Error ended("control session ended");
  {
    Session session(sessionCtx, config, state, env, conn, writer);
    std::thread heartbeat;
    if (env.heartbeat) {
      heartbeat = std::thread([&env, sessionCtx, writer] { env.heartbeat(sessionCtx, *writer); });
    }
    ended = session.readLoop();
    if (env.metrics) env.metrics->sessionEnded(endOfSession(ctx, session.messageFailed()));
    sessionCtx.cancel();
    session.handlers().closeShells();
    session.handlers().closeTunnels();
    writer->closeConnection();
    if (heartbeat.joinable()) heartbeat.join();
  }
  return ended;
}

}  // namespace korvo::agent
