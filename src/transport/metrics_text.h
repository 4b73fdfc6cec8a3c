// The Prometheus text exposition (format 0.0.4) of the programs' metrics
// listeners, and the handler those listeners share: what a family, a
// sample and a label look like is the same for the relay and the agent.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "transport/http_server.h"
#include "transport/net.h"

namespace korvo::transport {

inline constexpr std::string_view kMetricsPath = "/metrics";
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

struct MetricLabel {
  std::string_view name;
  std::string_view value;
};

class MetricsText {
 public:
  // The HELP and TYPE lines that open a family; its samples follow.
  void family(std::string_view name, std::string_view type, std::string_view help);
  // One sample line; label values are escaped as the format wants.
  void sample(std::string_view name, std::initializer_list<MetricLabel> labels,
              std::string_view value);
  void sample(std::string_view name, std::initializer_list<MetricLabel> labels,
              std::int64_t value);
  void sample(std::string_view name, std::initializer_list<MetricLabel> labels, double value);

  // A family of one unlabelled sample.
  void counter(std::string_view name, std::string_view help, std::uint64_t value);
  void gauge(std::string_view name, std::string_view help, std::int64_t value);
  void gauge(std::string_view name, std::string_view help, double value);

  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// The shortest text that reads back as `value` ("0.25", "1e+21", "NaN").
std::string formatMetricValue(double value);

// The metrics listener's handler: GET (or HEAD) of kMetricsPath answers
// with what `render` returns, any other path 404, any other method 405.
net::Task<void> serveMetrics(ServerExchange& ex, std::function<std::string()> render);

// The host and port of a listen address such as ":8090", "127.0.0.1:0"
// or "[::1]:8090" (brackets removed); an empty host is every address.
Result<std::pair<std::string, std::uint16_t>> splitListenAddress(const std::string& addr);

}  // namespace korvo::transport
