/*
 * Forwards each job of a control session to the function that converges it, adding the gate and
 * the configuration. Both are held by reference and shared by the three jobs, so they must outlive
 * the handlers.
 */
#include "agent/convergence/handlers.h"

#include "agent/convergence/config_adapter.h"
#include "agent/convergence/extensions.h"
#include "agent/convergence/run_state.h"

namespace korvo::agent {

void ConvergenceHandlers::runStateJob(const Context& ctx, ControlWriter& writer,
                                      const protocol::KorvoInstance& instance) {
  applyDesiredState(ctx, writer, gate_, config_, instance);
}

void ConvergenceHandlers::configJob(const Context& ctx, ControlWriter& writer,
                                    const protocol::DesiredConfig& desired) {
  applyDesiredConfig(ctx, writer, gate_, config_, desired);
}

void ConvergenceHandlers::extensionsJob(const Context& ctx, ControlWriter& writer,
                                        const protocol::DesiredExtensions& desired) {
  applyDesiredExtensions(ctx, writer, gate_, config_, desired);
}

}  // namespace korvo::agent
