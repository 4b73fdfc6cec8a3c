// The parts of an http, https, ws or wss URL that a connection needs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo::transport {

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // explicit or the scheme's default
  std::string target;  // path and query, "/" when empty
  std::string userinfo;  // "user:password", percent-decoded
  bool explicitPort = false;

  bool secure() const { return scheme == "https" || scheme == "wss"; }
  // host:port as a Host header or CONNECT target writes it.
  std::string authority() const;
  std::string hostPort() const;  // always with the port
};

Result<ParsedURL> parseURL(std::string_view url);

// Percent-encoding of everything but letters, digits and "-._~": `s` as one
// path segment ("/" and "?" included, a blank as %20), and as a query
// component (a blank as "+").
std::string escapePathSegment(std::string_view s);
std::string escapeQueryComponent(std::string_view s);

// The first value of `key` in a raw query, decoded ("+" as a blank);
// empty when it is absent or the query does not parse.
std::string queryValue(std::string_view rawQuery, std::string_view key);

// Proxy settings from HTTPS_PROXY, HTTP_PROXY and NO_PROXY (upper case
// first, then lower case). Requests to localhost and loopback addresses
// never use a proxy.
struct ProxySettings {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;

  static ProxySettings fromEnvironment();
  // The proxy to use for the URL, or an empty scheme for a direct
  // connection. A proxy URL without a scheme is taken as http://.
  Result<ParsedURL> proxyFor(const ParsedURL& target) const;
};


}  // namespace korvo::transport
