// Where the agent may enroll and connect, the HTTP client for those places,
// and enrollment itself: one signed attempt, and the retrying loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/control/state.h"
#include "base/context.h"
#include "protocol/agent_api.h"
#include "transport/http_client.h"
#include "transport/net.h"

namespace korvo::agent {

struct ControlEndpoint {
  std::string NodeID;  // the controller's node ID; empty for the Manager
  std::string URL;     // without trailing "/"
  std::string TLSServerName;

  bool operator==(const ControlEndpoint&) const = default;
};

ControlEndpoint bootstrapControlEndpoint(const Config& config);
// The assigned controller first, then the other controllers, or the
// Manager alone.
std::vector<ControlEndpoint> controllerControlEndpoints(const Config& config,
                                                       const AgentState& state);
// The controller list with the Manager appended unless it is already there.
std::vector<ControlEndpoint> enrollmentControlEndpoints(const Config& config,
                                                       const AgentState& state);

// The HTTP client towards an endpoint; with `withCertificate`, the stored
// device certificate is presented when the server asks for one.
Result<std::shared_ptr<transport::HttpClient>> controlHTTPClient(const ControlEndpoint& endpoint,
                                                                 bool withCertificate,
                                                                 Duration timeout,
                                                                 const Config& config,
                                                                 const AgentState& state);

// Time and waiting, replaceable in tests so that back-off is exact.
struct Clock {
  std::function<Time()> now;
  std::function<net::Task<Result<void>>(const Context&, Duration)> sleep;
};
Clock realClock();

// One enrollment attempt; returns the new state without saving it.
net::Task<Result<AgentState>> enrollAt(const Context& ctx, const ControlEndpoint& endpoint,
                                       const Config& config, const AgentState& state,
                                       const Clock& clock);
// Enrolls until it succeeds or the context ends, trying the endpoints in
// turn with waits of 1, 2, 4, ... 30 seconds.
net::Task<Result<AgentState>> enrollWithRetry(const Context& ctx, const Config& config,
                                              const AgentState& state, const Clock& clock);

}  // namespace korvo::agent
