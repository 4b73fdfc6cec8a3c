// The desired-state jobs of a control session: run state, configuration
// and extension settings, each converged under the process's gate.
#pragma once

#include "agent/config.h"
#include "agent/convergence_gate.h"
#include "agent/control/session.h"

namespace korvo::agent {

class ConvergenceHandlers : public SessionHandlers {
 public:
  ConvergenceHandlers(ConvergenceGate& gate, const Config& config) : gate_(gate), config_(config) {}

  void runStateJob(const Context& ctx, ControlWriter& writer,
                   const protocol::KorvoInstance& instance) override;
  void configJob(const Context& ctx, ControlWriter& writer,
                 const protocol::DesiredConfig& desired) override;
  void extensionsJob(const Context& ctx, ControlWriter& writer,
                     const protocol::DesiredExtensions& desired) override;

 private:
  ConvergenceGate& gate_;
  const Config& config_;
};

}  // namespace korvo::agent
