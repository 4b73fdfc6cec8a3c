#include "relay/relay_metrics.h"

namespace korvo::relay {
namespace {

void counter(transport::MetricsText& out, std::string_view name, std::string_view help,
             const std::atomic<std::uint64_t>& value) {
  out.counter(name, help, value.load(std::memory_order_relaxed));
}

void gauge(transport::MetricsText& out, std::string_view name, std::string_view help,
           std::int64_t value) {
  out.gauge(name, help, value);
}

void byStatus(transport::MetricsText& out, std::string_view name, std::string_view help,
              const StatusCounts& counts) {
  out.family(name, "counter", help);
  for (int status = 0; status < 1000; ++status) {
    const std::uint64_t n = counts.count(status);
    if (n == 0) continue;
    out.sample(name, {{"status", std::to_string(status)}}, std::to_string(n));
  }
}

}  // namespace

void StatusCounts::add(int status) {
  if (status < 0 || status >= static_cast<int>(counts_.size())) return;
  counts_[static_cast<std::size_t>(status)].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t StatusCounts::count(int status) const {
  if (status < 0 || status >= static_cast<int>(counts_.size())) return 0;
  return counts_[static_cast<std::size_t>(status)].load(std::memory_order_relaxed);
}

GaugeHold::GaugeHold(std::shared_ptr<RelayMetrics> metrics,
                     std::atomic<std::int64_t> RelayMetrics::*which)
    : metrics_(std::move(metrics)), gauge_(which) {
  ((*metrics_).*gauge_).fetch_add(1, std::memory_order_relaxed);
}

GaugeHold::~GaugeHold() { ((*metrics_).*gauge_).fetch_sub(1, std::memory_order_relaxed); }

std::string renderMetrics(const RelayMetrics& m, const RelayState::Totals& totals) {
  transport::MetricsText out;
  gauge(out, "korvo_relay_bridged_sessions", "Agent control sessions currently bridged.",
        m.bridgedSessions.load(std::memory_order_relaxed));
  counter(out, "korvo_relay_sessions_total", "Agent control sessions accepted for bridging.",
          m.sessionsTotal);
  gauge(out, "korvo_relay_parent_connections", "Parent WebSocket connections currently open.",
        m.parentConnections.load(std::memory_order_relaxed));
  counter(out, "korvo_relay_parent_dial_failures_total",
          "Failed dials of the parent for a session, rejections included.", m.parentDialFailures);
  gauge(out, "korvo_relay_outbox_events", "Durable events held in the outboxes of all nodes.",
        static_cast<std::int64_t>(totals.outboxEvents));
  gauge(out, "korvo_relay_desired_cache_messages",
        "Desired-state messages held in the caches of all nodes.",
        static_cast<std::int64_t>(totals.desiredMessages));
  gauge(out, "korvo_relay_outbox_bytes", "Bytes of the durable events held in all outboxes.",
        static_cast<std::int64_t>(totals.outboxBytes));
  gauge(out, "korvo_relay_desired_cache_bytes",
        "Bytes of the desired-state messages held in all caches.",
        static_cast<std::int64_t>(totals.desiredBytes));
  counter(out, "korvo_relay_events_stored_total", "Durable events newly stored in an outbox.",
          m.eventsStored);
  counter(out, "korvo_relay_events_acknowledged_total",
          "Outbox events removed by a parent acknowledgement.", m.eventsAcknowledged);
  byStatus(out, "korvo_relay_enrollments_total", "Enrollment requests answered, by HTTP status.",
           m.enrollments);
  byStatus(out, "korvo_relay_heartbeats_total", "Heartbeat requests answered, by HTTP status.",
           m.heartbeats);
  return out.take();
}

std::string renderMetrics(const RelayMetrics& metrics, const RelayState& state) {
  return renderMetrics(metrics, state.totals());
}

net::Task<void> serveMetrics(transport::ServerExchange& ex, const RelayMetrics& metrics,
                             const RelayState& state) {
  co_await transport::serveMetrics(ex, [&metrics, &state] { return renderMetrics(metrics, state); });
}

}  // namespace korvo::relay
