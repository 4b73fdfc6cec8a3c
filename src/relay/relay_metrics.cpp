#include "relay/relay_metrics.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "relay/relay_server.h"

namespace korvo::relay {
namespace {

namespace http = boost::beast::http;

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, std::string_view labels,
            const std::string& value) {
  out.append(name).append(labels).append(" ").append(value).append("\n");
}

void counter(std::string& out, std::string_view name, std::string_view help,
             const std::atomic<std::uint64_t>& value) {
  family(out, name, "counter", help);
  sample(out, name, "", std::to_string(value.load(std::memory_order_relaxed)));
}

void gauge(std::string& out, std::string_view name, std::string_view help, std::int64_t value) {
  family(out, name, "gauge", help);
  sample(out, name, "", std::to_string(value));
}

void byStatus(std::string& out, std::string_view name, std::string_view help,
              const StatusCounts& counts) {
  family(out, name, "counter", help);
  for (int status = 0; status < 1000; ++status) {
    const std::uint64_t n = counts.count(status);
    if (n == 0) continue;
    sample(out, name, "{status=\"" + std::to_string(status) + "\"}", std::to_string(n));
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
  std::string out;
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
  return out;
}

std::string renderMetrics(const RelayMetrics& metrics, const RelayState& state) {
  return renderMetrics(metrics, state.totals());
}

net::Task<void> serveMetrics(transport::ServerExchange& ex, const RelayMetrics& metrics,
                             const RelayState& state) {
  if (ex.path() != kMetricsPath) {
    co_await writeError(ex, 404, "404 page not found");
    co_return;
  }
  const http::verb method = ex.request().method();
  if (method != http::verb::get && method != http::verb::head) {
    transport::ServerResponse res(http::status::method_not_allowed, ex.request().version());
    res.set(http::field::allow, "GET, HEAD");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "Method Not Allowed\n";
    co_await ex.respond(std::move(res));
    co_return;
  }
  transport::ServerResponse res(http::status::ok, ex.request().version());
  res.set(http::field::content_type, kMetricsContentType);
  res.body() = renderMetrics(metrics, state);
  co_await ex.respond(std::move(res));
}

}  // namespace korvo::relay
