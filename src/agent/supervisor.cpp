#include "agent/supervisor.h"

namespace korvo::agent {

Result<void> runSupervisor(const Context& ctx, const Config& /*config*/) {
  ctx.wait();
  return fail(*ctx.err());
}

}  // namespace korvo::agent
