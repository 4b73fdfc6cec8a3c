/*
 * Builds metrics text by appending to one string, and answers the HTTP requests that fetch it.
 * Text stays in the order of the calls, so a family's header lines must be written before its
 * samples; the one-sample helpers do both in one call. Numeric values are turned into text first
 * and end in the string_view overload, which writes the line. The request handler checks path and
 * method before it asks its callback for a body. A separate parser splits a listen address into
 * host and port.
 */
#include "transport/metrics_text.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace korvo::transport {
namespace {

namespace http = boost::beast::http;

// A bare quote would end the value early and a bare newline would end the sample line, so both are
// escaped, and the backslash too, to keep the escapes unambiguous: a"b is written as a\"b.
void appendLabelValue(std::string& out, std::string_view value) {
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

net::Task<void> plainAnswer(ServerExchange& ex, http::status status, std::string body) {
  ServerResponse res(status, ex.request().version());
  // HTTP wants a 405 to name the methods that the resource does accept.
  if (status == http::status::method_not_allowed) res.set(http::field::allow, "GET, HEAD");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  co_await ex.respond(std::move(res));
}

}  // namespace

void MetricsText::family(std::string_view name, std::string_view type, std::string_view help) {
  out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void MetricsText::sample(std::string_view name, std::initializer_list<MetricLabel> labels,
                         std::string_view value) {
  out_.append(name);
  // Without labels the braces are left out as well, which gives "name 5" rather than "name{} 5".
  if (labels.size() > 0) {
    out_ += '{';
    bool first = true;
    for (const auto& label : labels) {
      if (!first) out_ += ',';
      first = false;
      out_.append(label.name).append("=\"");
      appendLabelValue(out_, label.value);
      out_ += '"';
    }
    out_ += '}';
  }
  out_.append(" ").append(value).append("\n");
}

void MetricsText::sample(std::string_view name, std::initializer_list<MetricLabel> labels,
                         std::int64_t value) {
  sample(name, labels, std::string_view(std::to_string(value)));
}

void MetricsText::sample(std::string_view name, std::initializer_list<MetricLabel> labels,
                         double value) {
  sample(name, labels, std::string_view(formatMetricValue(value)));
}

void MetricsText::counter(std::string_view name, std::string_view help, std::uint64_t value) {
  family(name, "counter", help);
  // Converted here because a uint64_t would fit the int64_t and double overloads equally well and
  // the call would not compile; it also keeps values above the int64_t range exact.
  sample(name, {}, std::string_view(std::to_string(value)));
}

void MetricsText::gauge(std::string_view name, std::string_view help, std::int64_t value) {
  family(name, "gauge", help);
  sample(name, {}, value);
}

void MetricsText::gauge(std::string_view name, std::string_view help, double value) {
  family(name, "gauge", help);
  sample(name, {}, value);
}

std::string formatMetricValue(double value) {
  // to_chars would spell these "nan" and "inf", so the format's own spellings are chosen first.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // With no precision given, to_chars writes the shortest form that round-trips, whatever the
  // locale. That is far shorter than 64 characters for a double, so the error code needs no check.
  const auto written = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, written.ptr);
}

net::Task<void> serveMetrics(ServerExchange& ex, std::function<std::string()> render) {
  // The path is tested before the method, so a POST to an unknown path gets 404, not 405.
  if (ex.path() != kMetricsPath) {
    co_await plainAnswer(ex, http::status::not_found, "404 page not found\n");
    co_return;
  }
  const http::verb method = ex.request().method();
  if (method != http::verb::get && method != http::verb::head) {
    co_await plainAnswer(ex, http::status::method_not_allowed, "Method Not Allowed\n");
    co_return;
  }
  ServerResponse res(http::status::ok, ex.request().version());
  res.set(http::field::content_type, kMetricsContentType);
  res.body() = render();
  co_await ex.respond(std::move(res));
}

Result<std::pair<std::string, std::uint16_t>> splitListenAddress(const std::string& addr) {
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:8090" splits
  // into "[::1]" and "8090", and the host then loses its brackets.
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string portText = addr.substr(colon + 1);
  char* end = nullptr;
  const long port = std::strtol(portText.c_str(), &end, 10);
  // An empty port needs its own test, because strtol then stops at the terminator just as it does
  // after a complete number. A number too large for long comes back as LONG_MAX and fails the
  // range test.
  if (portText.empty() || *end != '\0' || port < 0 || port > 65535) {
    return fail("listen tcp " + addr + ": invalid port");
  }
  return std::pair{host, static_cast<std::uint16_t>(port)};
}

}  // namespace korvo::transport
