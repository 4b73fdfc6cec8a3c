// The request layer towards the local Korvo application's HTTP API, shared
// by the configuration and extension jobs. Every request stays on this
// machine: the target must name a loopback address, no proxy is used, and
// redirects are followed only while they stay on loopback.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "base/context.h"
#include "base/error.h"
#include "transport/url.h"

namespace korvo::agent {

// The most of a Korvo answer that is read; the rest is left unread.
inline constexpr std::size_t kKorvoResponseLimit = 1u << 20;

struct KorvoResponse {
  int status = 0;
  std::string body;  // at most kKorvoResponseLimit bytes
};

using JsonBody = std::optional<boost::json::value>;

// The target ("127.0.0.1:8000" or an http/https URL) as a base URL, or
// "Korvo API target must be a loopback HTTP address".
Result<transport::ParsedURL> loopbackURL(std::string_view target);

// One exchange with the API. `path` may carry a query after "?", which then
// replaces the target's own. A body is sent as JSON. The exchange is bounded
// by the agent's command time-out, capped at 60 s.
Result<KorvoResponse> korvoRequest(const Context& ctx, std::string_view target,
                                   const Config& config, std::string_view method,
                                   std::string_view path, const JsonBody& body = std::nullopt);

// A request that must answer 2xx; otherwise "Korvo METHOD PATH returned N: body".
Result<void> korvoJSON(const Context& ctx, std::string_view target, const Config& config,
                       std::string_view method, std::string_view path,
                       const JsonBody& body = std::nullopt);

// GET of a collection: a JSON array of objects.
Result<std::vector<boost::json::object>> listKorvoObjects(const Context& ctx,
                                                          std::string_view target,
                                                          const Config& config,
                                                          std::string_view path);

// The text by which names and IDs are compared and written into paths: text
// as it is, integral numbers without fraction or exponent, "true"/"false",
// "<nil>" for a missing member (nullptr) or null.
std::string jsonTextForm(const boost::json::value* value);


}  // namespace korvo::agent
