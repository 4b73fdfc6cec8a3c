// The HTTP tunnel: one request of the Manager's, made against the Korvo
// panel on this host's loopback interface, answered with the panel's
// status, headers and body. Requests run as coroutines on the event loop,
// as many at once as the Manager sends.
#pragma once

#include <boost/url/url.hpp>
#include <memory>

#include "agent/control/control_writer.h"
#include "base/context.h"
#include "protocol/remote_access.h"
#include "transport/net.h"

namespace korvo::agent {

// The largest panel answer a tunnel carries.
inline constexpr std::size_t kMaxTunnelBody = 16u << 20;

// The URL of a request to the panel: the target (an http or https URL on
// a loopback host) with the request's path and raw query in place of its
// own. Fails with "Korvo panel target must be a loopback HTTP address".
Result<boost::urls::url> panelRequestURL(const protocol::TunnelRequest& request);

// The time a tunnel request may take: the command time-out when it lies
// within (0, 60 s], otherwise 60 s.
Duration tunnelTimeout(Duration commandTimeout);

// The answer's headers without the hop-by-hop and framing ones.
protocol::HeaderSet cloneHTTPHeaders(const protocol::HeaderSet& headers);

// Makes the request; a failure is an answer with status 0 and its error.
net::Task<protocol::TunnelResponse> executeTunnelRequest(Context ctx, Duration commandTimeout,
                                                         protocol::TunnelRequest request);

// Makes the request and sends the answer as "tunnel.response"; a failed
// send is logged and the answer dropped.
net::Task<void> executeTunnelAndReport(Context ctx, std::shared_ptr<ControlWriter> writer,
                                       Duration commandTimeout, protocol::TunnelRequest request);

}  // namespace korvo::agent
