// The agent's loopback host test, shared by every place that must keep a
// request on this machine (artifact downloads, the Korvo API, the tunnels).
#pragma once

#include <string_view>

namespace korvo {

// True for "localhost" in any letter case and for any IPv4 or IPv6 literal
// in a loopback range (127.0.0.0/8, ::1, and the IPv4-mapped forms of
// 127.0.0.0/8). The host comes without port or brackets and is not
// trimmed: other host names are never loopback, because a name could
// resolve anywhere.
bool isLoopbackHost(std::string_view host);

}  // namespace korvo
