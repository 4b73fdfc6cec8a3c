// Idle keep-alive connections of the HTTP client, kept for later exchanges
// to the same destination. They are kept per event loop (the I/O objects
// of a connection belong to the loop that made it, and go with it when it
// is destroyed), bounded in number over the whole process and in idle time,
// and safe to reach from every thread that runs a loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "transport/connection.h"
#include "transport/net.h"

namespace korvo::transport {

// At a steady rate the exchanges that run at once are the rate times an
// exchange's length: 9,500 nodes' heartbeats every 15 s are about 650 a
// second, so a parent 50 ms away keeps some 30 busy. 256 leaves room for
// bursts and several parents while an idle pool stays a few megabytes
// (an idle TLS connection holds its engine's buffers) and far from any
// descriptor limit.
inline constexpr std::size_t kMaxIdleConnections = 256;
inline constexpr std::chrono::seconds kIdleConnectionTime{90};

class ConnectionPool {
 public:
  // The newest idle connection to `destination` made on the loop of
  // `executor` that is still good: unused for less than the idle time, not
  // closed or written to by its server since, and made with the client
  // identity `identity` gives now (asked only when a connection presented
  // one). Connections found closed, expired or with another identity are
  // dropped on the way.
  static std::optional<ClientStream> take(const net::asio::any_io_executor& executor,
                                          const std::string& destination,
                                          const std::function<Result<std::string>()>& identity);
  // Keeps a connection whose last answer was read to its end and that both
  // sides left open. The oldest idle connection of the loop makes room when
  // the bound is reached.
  static void put(const net::asio::any_io_executor& executor, const std::string& destination,
                  ClientStream conn);
  // Idle connections over the process, for tests and metrics.
  static std::size_t idle();
};

// Whether the server closed or wrote to an idle connection: readable data,
// an end of stream or an error on its socket, none of it consumed.
bool peerClosedOrSpoke(ClientStream& conn);

}  // namespace korvo::transport
