#include "agent/convergence/observation.h"

#include "base/logger.h"
#include "protocol/messages.h"

namespace korvo::agent {

void reportObservation(const Context& ctx, ControlWriter& writer,
                       const protocol::InstanceObservation& observation,
                       std::string_view logMessage) {
  if (auto sent = writer.writeEvent(ctx, protocol::instanceObservationMessage(observation));
      !sent) {
    log::warn(logMessage, {{"instance_id", observation.InstanceID}, {"err", sent.error()}});
  }
}

Result<void> sleepOrDone(const Context& ctx, Duration d) {
  if (ctx.waitFor(d)) return fail(*ctx.err());
  return {};
}

Result<void> retryOperation(const Context& ctx, int attempts, Duration initial, Duration max,
                            const std::function<Result<void>()>& op, const RetrySleep& sleep) {
  Duration delay = initial.count() < 1 ? std::chrono::milliseconds(1) : initial;
  if (attempts < 1) attempts = 1;
  const Duration cap = std::max(max, delay);
  for (int attempt = 1;; ++attempt) {
    auto done = op();
    if (done) return done;
    if (attempt >= attempts) return done;
    if (auto slept = sleep(ctx, delay); !slept) return slept;
    delay = std::min(delay * 2, cap);
  }
}

}  // namespace korvo::agent
