#include "agent/supervisor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/logger.h"

namespace korvo::agent {
namespace {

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

}  // namespace

net::Task<Result<void>> supervise(Context ctx, Config config, Clock clock, FileLayer& files) {
  AgentState state;
  if (auto loaded = loadState(config.StatePath)) {
    state = std::move(*loaded);
  } else if (!isNotFound(loaded.error())) {
    co_return fail(loaded.error());
  }
  state = alignWithConfig(std::move(state), config);
  auto ensured = ensureDeviceIdentity(std::move(state));
  if (!ensured) co_return fail(ensured.error());
  state = std::move(*ensured);
  if (auto saved = saveState(config.StatePath, state, files); !saved) co_return fail(saved.error());

  if (state.NodeID.empty() || state.ConnectionToken.empty() ||
      deviceCertificateNeedsRenewal(config.RequireMTLS, clock.now(), state)) {
    auto enrolled = co_await enrollWithRetry(ctx, config, state, clock);
    if (!enrolled) co_return fail(enrolled.error());
    state = std::move(*enrolled);
    if (auto saved = saveState(config.StatePath, state, files); !saved) {
      co_return fail(saved.error());
    }
    log::info("agent enrolled", {{"node_id", state.NodeID}, {"instance_id", state.InstanceID}});
  }

  while (!ctx.done()) {
    (void)co_await clock.sleep(ctx, std::chrono::hours(1));
  }
  co_return fail(*ctx.err());
}

Result<void> runSupervisor(const Context& ctx, const Config& config) {
  boost::asio::io_context io;
  std::optional<Result<void>> out;
  boost::asio::co_spawn(io, supervise(ctx, config, realClock(), realFiles()),
                        [&](std::exception_ptr e, Result<void> r) {
                          out = e ? Result<void>(fail("agent supervisor failed unexpectedly"))
                                  : std::move(r);
                        });
  io.run();
  return out.value_or(fail("agent supervisor did not finish"));
}

}  // namespace korvo::agent
