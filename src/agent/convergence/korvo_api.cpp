/*
 * Sends requests to the Korvo API and accepts only loopback HTTP or HTTPS addresses, for the
 * target and for each redirect. One function builds and sends the request and returns whatever
 * status came back; two wrappers on top of it demand a 2xx answer, one discarding the body and one
 * decoding it as a list of objects. A text form for JSON values lets callers compare members and
 * build paths without caring how a value was typed.
 */
#include "agent/convergence/korvo_api.h"

#include <boost/json/serialize.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/hosts.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "transport/http_client.h"

namespace korvo::agent {

namespace {

// Serves as both the upper limit and the default: a configured 30 s is used as it is, while zero,
// a negative value or 90 s all give 60 s.
constexpr Duration kMaxKorvoTimeout = std::chrono::seconds(60);
const char kNotLoopback[] = "Korvo API target must be a loopback HTTP address";

bool isLoopbackHTTP(const transport::ParsedURL& url) {
  return (url.scheme == "http" || url.scheme == "https") && isLoopbackHost(url.host);
}

// A redirect may not carry a request off this machine: the loopback rule
// holds for every hop, not only the first.
Result<bool> followLoopbackRedirects(const std::string& next, int hops) {
  auto parsed = transport::parseURL(next);
  if (!parsed || !isLoopbackHTTP(*parsed)) return fail(kNotLoopback);
  // The general redirect rule still has its say once the address has passed the loopback test.
  return transport::followRedirects(next, hops);
}

Duration korvoTimeout(const Config& config) {
  const Duration t = config.CommandTimeout;
  return t.count() > 0 && t <= kMaxKorvoTimeout ? t : kMaxKorvoTimeout;
}

}  // namespace

std::string jsonTextForm(const boost::json::value* value) {
  // A missing member and a JSON null share this text, which keeps them distinct from an empty
  // string.
  if (value == nullptr || value->is_null()) return "<nil>";
  if (value->is_string()) return std::string(value->get_string());
  if (value->is_bool()) return value->get_bool() ? "true" : "false";
  if (value->is_int64()) return std::to_string(value->get_int64());
  if (value->is_uint64()) return std::to_string(value->get_uint64());
  if (value->is_double()) {
    const double d = value->get_double();
    // IDs arrive as numbers; 1000000 has to reach a path as 1000000, never 1e+06.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) {
      // Below 1e21 a whole number has at most 21 digits; with a sign and the terminator that is 23
      // characters, so the buffer cannot truncate it.
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.0f", d);
      return buf;
    }
    return formatJsonFloat(d);
  }
  return boost::json::serialize(*value);
}

Result<transport::ParsedURL> loopbackURL(std::string_view target) {
  std::string text(target);
  // A target without a scheme is read as plain http. This has to happen before parsing, because
  // the check below requires a scheme.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = transport::parseURL(text);
  if (!parsed || !isLoopbackHTTP(*parsed)) return fail(kNotLoopback);
  return parsed;
}

// Succeeds for any HTTP status, so a 404 is a result and not an error; resetKorvoConfig depends on
// that. Errors mean that the target was refused or no usable response arrived.
Result<KorvoResponse> korvoRequest(const Context& ctx, std::string_view target,
                                   const Config& config, std::string_view method,
                                   std::string_view path, const JsonBody& body) {
  auto base = loopbackURL(target);
  if (!base) return fail(base.error());

  // The target may carry a path prefix and a query. A target path of /base/?a=1 with the request
  // path /api/x gives /base/api/x?a=1; trimming the slash avoids a double one.
  const auto baseQueryAt = base->target.find('?');
  const std::string_view basePath =
      trimRightAll(std::string_view(base->target).substr(0, baseQueryAt), '/');
  std::string query =
      baseQueryAt == std::string::npos ? std::string() : base->target.substr(baseQueryAt + 1);
  std::string_view requestPath = path;
  if (const auto q = path.find('?'); q != std::string_view::npos) {
    requestPath = path.substr(0, q);
    // A query in the request path replaces the target's query rather than joining it: with
    // /api/x?b=2 the a=1 above is dropped.
    query = std::string(path.substr(q + 1));
  }
  transport::HttpRequest request;
  request.method = std::string(method);
  // The pieces are joined as they are, so callers must have escaped names and IDs before putting
  // them into the path.
  request.url = base->scheme + "://" + base->authority() + std::string(basePath) +
                std::string(requestPath) + (query.empty() ? "" : "?" + query);
  // An unset body and a JSON null differ: the first sends no content, the second sends the text
  // null.
  if (body) {
    request.body = boost::json::serialize(*body);
    request.headers.emplace_back("Content-Type", "application/json");
  }

  const Duration timeout = korvoTimeout(config);
  // This client only supplies the TLS setup. The requests go through the second one, which has the
  // loopback redirect rule and empty proxy settings.
  auto tls = transport::NewHTTPClient("", "", nullptr, timeout);
  if (!tls) return fail(tls.error());
  // The API is on this machine: an environment proxy must never see it.
  const transport::HttpClient client((*tls)->tls(), timeout, followLoopbackRedirects,
                                     transport::ProxySettings{});
  auto response = client.sendBlocking(ctx.withTimeout(timeout), std::move(request),
                                      kKorvoResponseLimit);
  if (!response) return fail(response.error());
  return KorvoResponse{response->status, std::move(response->body)};
}

Result<void> korvoJSON(const Context& ctx, std::string_view target, const Config& config,
                       std::string_view method, std::string_view path, const JsonBody& body) {
  auto response = korvoRequest(ctx, target, config, method, path, body);
  if (!response) return fail(response.error());
  if (response->status >= 200 && response->status <= 299) return {};
  return fail("Korvo " + std::string(method) + " " + std::string(path) + " returned " +
              std::to_string(response->status) + ": " + std::string(trimSpace(response->body)));
}

// The list is all or nothing: one element that is not an object rejects it. A partial list would
// make an existing resource look absent, and the caller would create it again. An empty array is
// valid and gives an empty vector.
Result<std::vector<boost::json::object>> listKorvoObjects(const Context& ctx,
                                                          std::string_view target,
                                                          const Config& config,
                                                          std::string_view path) {
  auto response = korvoRequest(ctx, target, config, "GET", path);
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status > 299) {
    return fail("Korvo " + std::string(path) + " returned " + std::to_string(response->status) +
                ": " + std::string(trimSpace(response->body)));
  }
  auto parsed = parseJson(response->body);
  if (!parsed) return fail(parsed.error().wrap("decode Korvo " + std::string(path)));
  if (!parsed->is_array()) {
    return fail("decode Korvo " + std::string(path) + ": expected a JSON array of objects");
  }
  std::vector<boost::json::object> out;
  for (auto& element : parsed->get_array()) {
    if (!element.is_object()) {
      return fail("decode Korvo " + std::string(path) + ": expected a JSON array of objects");
    }
    out.push_back(std::move(element.get_object()));
  }
  return out;
}

}  // namespace korvo::agent
