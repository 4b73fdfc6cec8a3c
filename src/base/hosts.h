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

// True when the host, trimmed of white space, parses as an IP address in
// a loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7) or
// link-local unicast (169.254/16, fe80::/10) range; an IPv4-mapped IPv6
// address counts as its IPv4 address. Host names are never private.
bool isPrivateIPHost(std::string_view host);

}  // namespace korvo
