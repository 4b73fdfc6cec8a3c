// A listening socket on 127.0.0.1 with a port the kernel picks, for the
// tests' hand-written peers.
#pragma once

#include <cstdint>

namespace korvo::test {

// The listening descriptor, with its port in `port`; -1 when the socket
// cannot be made (errno says why).
int listenOnLoopback(std::uint16_t& port, int backlog = 16);

}  // namespace korvo::test
