/*
 * Checks and splits URL text, decides which proxy a request goes through, and escapes or reads
 * back pieces of paths and queries. parseURL is the gate: a target passes through it to get a
 * lower-case scheme, a host without IPv6 brackets and a filled-in port, and proxyFor sends the
 * proxy's own address through it too. Failures come back in the Result, and a successful but
 * default ParsedURL from proxyFor means a direct connection.
 */
#include "transport/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cstdlib>

#include "base/hosts.h"
#include "base/strings.h"

namespace korvo::transport {
namespace {

std::string envAny(const char* upper, const char* lowerName) {
  // An upper-case variable set to the empty string counts as unset, so the lower-case one still
  // gets its turn.
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lowerName); v != nullptr) return v;
  return {};
}

// Parses "a.b.c.d" or an IPv6 literal into 16 bytes (IPv4 as mapped).
bool parseIP(const std::string& host, unsigned char out[16], bool& v4) {
  unsigned char b4[4];
  if (::inet_pton(AF_INET, host.c_str(), b4) == 1) {
    std::fill(out, out + 10, 0);
    out[10] = out[11] = 0xff;
    std::copy(b4, b4 + 4, out + 12);
    v4 = true;
    return true;
  }
  v4 = false;
  return ::inet_pton(AF_INET6, host.c_str(), out) == 1;
}

// One NO_PROXY entry against a lower-case host and its port.
bool noProxyMatches(std::string entry, const std::string& host, const std::string& port) {
  entry = toLowerASCII(trimSpace(entry));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  if (const auto slash = entry.find('/'); slash != std::string::npos) {
    unsigned char net[16], ip[16];
    bool netV4, ipV4;
    // A range is compared with literal addresses only: no name is looked up, so a host name never
    // matches one.
    if (!parseIP(entry.substr(0, slash), net, netV4) || !parseIP(host, ip, ipV4)) return false;
    int bits = std::atoi(entry.c_str() + slash + 1);
    // An IPv4 prefix starts behind the 96 mapped bits: /12 becomes 108, which is 13 whole bytes
    // and 4 bits of the next.
    if (netV4) bits += 96;
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
      const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
      if ((net[i] & mask) != (ip[i] & mask)) return false;
    }
    return true;
  }
  std::string entryPort;
  if (entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string::npos) return false;
    // The port has to be taken before entry is cut down, because close indexes the uncut text:
    // "[::1]:8080" gives "8080", then "::1".
    if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (const auto colon = entry.rfind(':');
             colon != std::string::npos && entry.find(':') == colon) {
    // Only a lone colon sets off a port; a bare IPv6 address has several and stays whole.
    entryPort = entry.substr(colon + 1);
    entry.resize(colon);
  }
  if (!entryPort.empty() && entryPort != port) return false;
  // ":443" or "[]" names no host, and matches none.
  if (entry.empty()) return false;
  unsigned char a[16], b[16];
  bool av4, bv4;
  if (parseIP(entry, a, av4)) return parseIP(host, b, bv4) && std::equal(a, a + 16, b);
  // "*.example.com" becomes ".example.com", which matches names below the domain but not the
  // domain itself.
  if (entry.starts_with("*.")) entry.erase(0, 1);
  if (entry.front() == '.') return host.ends_with(entry);
  // The added dot lets "example.com" cover "api.example.com" while keeping "notexample.com" out.
  return host == entry || host.ends_with("." + entry);
}

}  // namespace

std::string ParsedURL::authority() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The port appears only if the URL had a port part, even when it equals the scheme's default.
  return explicitPort ? h + ":" + port : h;
}

std::string ParsedURL::hostPort() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + port;
}

Result<ParsedURL> parseURL(std::string_view text) {
  // The reference grammar also accepts text without a scheme, such as "example.com/x", which then
  // gets its own message below.
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) return fail("parse " + quote(text) + ": " + u.error().message());
  ParsedURL out;
  out.scheme = toLowerASCII(u->scheme());
  if (out.scheme.empty()) return fail("parse " + quote(text) + ": missing protocol scheme");
  if (out.scheme != "http" && out.scheme != "https" && out.scheme != "ws" && out.scheme != "wss") {
    return fail("unsupported protocol scheme " + quote(out.scheme));
  }
  if (u->host_type() == boost::urls::host_type::ipv6) {
    // host() would keep the brackets here.
    out.host = std::string(u->encoded_host_address());
  } else if (u->host_type() == boost::urls::host_type::ipvfuture) {
    // No transport can reach such an address, and the host is promised
    // without brackets.
    return fail("parse " + quote(text) + ": unsupported IP literal " +
                quote(std::string(u->encoded_host())));
  } else {
    out.host = u->host();
  }
  if (out.host.empty()) return fail("parse " + quote(text) + ": missing host");
  // The host is decoded: an escaped control character or space would reach
  // the Host header and a proxy's request line as it is.
  if (std::any_of(out.host.begin(), out.host.end(),
                  [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return fail("parse " + quote(text) + ": invalid character in host " +
                quote(std::string(u->encoded_host())));
  }
  // Boost.URL 1.81 reads "host:80x/" as port 80 and the path "x/"
  // (boostorg/url#680); after an authority the path must start with "/".
  if (const std::string_view path = u->encoded_path(); !path.empty() && path.front() != '/') {
    // Puts the port back together as it was typed: for "host:80x/a", ":80" and "x" give ":80x".
    const std::string port = (u->has_port() ? ":" + std::string(u->port()) : "") +
                             std::string(path.substr(0, path.find('/')));
    return fail("parse " + quote(text) + ": invalid port " + quote(port) + " after host");
  }
  out.explicitPort = u->has_port();
  out.port = out.explicitPort ? std::string(u->port()) : (out.secure() ? "443" : "80");
  if (out.explicitPort && out.port.empty()) out.port = out.secure() ? "443" : "80";
  out.target = std::string(u->encoded_path());
  if (out.target.empty()) out.target = "/";
  if (u->has_query()) out.target += "?" + std::string(u->encoded_query());
  if (u->has_userinfo()) out.userinfo = u->userinfo();
  return out;
}

ProxySettings ProxySettings::fromEnvironment() {
  ProxySettings p;
  p.httpProxy = envAny("HTTP_PROXY", "http_proxy");
  p.httpsProxy = envAny("HTTPS_PROXY", "https_proxy");
  p.noProxy = envAny("NO_PROXY", "no_proxy");
  return p;
}

Result<ParsedURL> ProxySettings::proxyFor(const ParsedURL& target) const {
  const std::string& raw = target.secure() ? httpsProxy : httpProxy;
  // parseURL never succeeds with an empty host, so an empty host in the result tells "no proxy"
  // from a real one.
  if (raw.empty() || isLoopbackHost(target.host)) return ParsedURL{};
  const std::string host = toLowerASCII(target.host);
  std::string_view list = noProxy;
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (noProxyMatches(std::string(list.substr(0, comma)), host, target.port)) return ParsedURL{};
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  std::string proxy = raw;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto parsed = parseURL(proxy);
  if (!parsed) return fail(parsed.error().wrap("invalid proxy address " + quote(raw)));
  // parseURL lets https, ws and wss through as well, so they are refused here.
  if (parsed->scheme != "http") {
    return fail("proxy scheme " + quote(parsed->scheme) + " is not supported");
  }
  return parsed;
}

std::string escapePathSegment(std::string_view s) {
  // A slash is escaped too, so the text stays one segment: "a/b c" becomes "a%2Fb%20c".
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}

std::string queryValue(std::string_view rawQuery, std::string_view key) {
  // Boost.URL 1.81's parse_query (which params_view uses too) measures the
  // text again with strlen: given a view, it reads past its end and takes
  // what follows as part of the query (boostorg/url#757, #946). A copy ends
  // where the view does.
  const std::string query(rawQuery);
  // A malformed query gives the same empty string as an absent key or an empty value.
  if (!boost::urls::parse_query(query)) return {};
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  const boost::urls::params_view params(query, opts);  // checked above: does not throw
  // When a key is repeated, the first one counts.
  auto p = params.find(key);
  return p == params.end() ? std::string() : std::string((*p).value);
}

std::string escapeQueryComponent(std::string_view s) {
  boost::urls::encoding_opts opts;
  // A space becomes "+" and a real plus "%2B", which queryValue turns back.
  opts.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

}  // namespace korvo::transport
