// What the Cluster Host counts about its own work, and the Prometheus text
// exposition of it served by the optional metrics listener. Counters and
// gauges are relaxed atomics: a scrape needs each value, not a consistent
// cut across them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "relay/relay_state.h"
#include "transport/http_server.h"
#include "transport/metrics_text.h"
#include "transport/net.h"

namespace korvo::relay {

using transport::kMetricsContentType;
using transport::kMetricsPath;

// Answers counted by HTTP status; a status outside 0 to 999 is not counted
// (no HTTP/1.1 status line carries one).
class StatusCounts {
 public:
  void add(int status);
  std::uint64_t count(int status) const;

 private:
  std::array<std::atomic<std::uint64_t>, 1000> counts_{};
};

class RelayMetrics {
 public:
  std::atomic<std::int64_t> bridgedSessions{0};
  std::atomic<std::uint64_t> sessionsTotal{0};
  std::atomic<std::int64_t> parentConnections{0};
  std::atomic<std::uint64_t> parentDialFailures{0};
  // Dials to the parent begun (not exported: the heap trim after a storm
  // of them counts them).
  std::atomic<std::uint64_t> parentDials{0};
  std::atomic<std::uint64_t> eventsStored{0};
  std::atomic<std::uint64_t> eventsAcknowledged{0};
  StatusCounts enrollments;
  StatusCounts heartbeats;
};

inline void increment(std::atomic<std::uint64_t>& counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
}

// Holds a gauge of `metrics` up by one for as long as it lives. It shares
// the metrics, because what holds it (a coroutine frame, a connection) may
// be destroyed by the event loop after the relay itself is gone.
class GaugeHold {
 public:
  GaugeHold(std::shared_ptr<RelayMetrics> metrics, std::atomic<std::int64_t> RelayMetrics::*which);
  ~GaugeHold();
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;

 private:
  std::shared_ptr<RelayMetrics> metrics_;
  std::atomic<std::int64_t> RelayMetrics::*gauge_;
};

// The text exposition: every family with its HELP and TYPE lines, the
// outbox and desired-cache sizes as `totals` gives them, status-labelled
// samples in ascending status order and only for statuses seen.
std::string renderMetrics(const RelayMetrics& metrics, const RelayState::Totals& totals);
std::string renderMetrics(const RelayMetrics& metrics, const RelayState& state);

// The metrics listener's handler: GET (or HEAD) /metrics, 404 for any other
// path, 405 for any other method.
net::Task<void> serveMetrics(transport::ServerExchange& ex, const RelayMetrics& metrics,
                             const RelayState& state);

}  // namespace korvo::relay
