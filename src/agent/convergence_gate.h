// The convergence gate: what this process last applied to each instance,
// shared by every session so that a repeated desired state is not applied
// twice. Kept in memory only.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace korvo::agent {

struct ConvergenceGate {
  std::mutex mu;  // taken before the writer's mutex when both are held
  std::map<std::string, std::string> state;          // desired run state applied without error
  std::map<std::string, std::int64_t> config;        // configuration generation applied in full
  std::map<std::string, std::int64_t> extensions;    // extension generation applied in full
};

}  // namespace korvo::agent
