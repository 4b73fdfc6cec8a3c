// URLs and hosts from outside (Manager endpoints, artifact and update
// sources, redirects, the Korvo API target, proxy settings). The input's
// lines are: a URL, an HTTP proxy, an HTTPS proxy, a NO_PROXY list; every
// line is also tried as each of the others.
#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/artifacts/staging.h"
#include "agent/convergence/korvo_api.h"
#include "agent/selfupdate/selfupdate.h"
#include "base/hosts.h"
#include "base/strings.h"
#include "fuzz_support.h"
#include "transport/url.h"

namespace {

using korvo::fuzz::check;
namespace transport = korvo::transport;

bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool isIPLiteral(std::string_view host) {
  const std::string text(korvo::trimSpace(host));
  if (text.find('\0') != std::string::npos) return false;
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // the escapes write upper-case digits only
}

// Percent-decoding of an escape's output; nothing when it holds anything
// but unreserved characters and %XX.
std::optional<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void checkParsed(std::string_view text) {
  auto u = transport::parseURL(text);
  if (!u) return;
  check(u->scheme == "http" || u->scheme == "https" || u->scheme == "ws" || u->scheme == "wss");
  check(u->secure() == (u->scheme == "https" || u->scheme == "wss"));
  // The scheme is the input's, lower-cased, and an authority follows it.
  check(korvo::toLowerASCII(text).starts_with(u->scheme + "://"));
  check(!u->host.empty() && !u->host.starts_with('['));
  check(isDigits(u->port));
  if (!u->explicitPort) check(u->port == (u->secure() ? "443" : "80"));
  check(u->target.starts_with('/'));
  check(u->hostPort().ends_with(":" + u->port));
  check(u->explicitPort ? u->authority() == u->hostPort()
                        : u->hostPort() == u->authority() + ":" + u->port);
  // Without escapes, the host is written in the input as it is.
  if (text.find('%') == std::string_view::npos) {
    check(text.find(u->host) != std::string_view::npos);
  }
}

void checkHost(std::string_view host) {
  const bool loopback = korvo::isLoopbackHost(host);
  const bool priv = korvo::isPrivateIPHost(host);
  const bool localhost = korvo::toLowerASCII(host) == "localhost";
  // Loopback is a name only for "localhost"; every loopback address is in
  // the private ranges too.
  if (loopback && !localhost) check(priv && isIPLiteral(host));
  if (priv) check(isIPLiteral(host));
  check(priv == korvo::isPrivateIPHost(korvo::trimSpace(host)));
}

void checkTrust(std::string_view url) {
  auto u = transport::parseURL(url);
  const bool artifact = korvo::agent::isTrustedArtifactURL(url);
  const bool update = korvo::agent::selfupdate::isTrustedUpdateURL(url);
  if (!u) {
    check(!artifact && !update);
    return;
  }
  // https always; plain http only to this machine or a private address,
  // never to a name that could resolve anywhere.
  if (u->scheme == "https") check(artifact && update);
  if (u->scheme == "ws" || u->scheme == "wss") check(!artifact && !update);
  if (artifact && u->scheme == "http") {
    check(korvo::toLowerASCII(u->host) == "localhost" || isIPLiteral(u->host));
  }
  if (artifact) check(update);

  // The Korvo API target: loopback only, whatever the text.
  if (auto base = korvo::agent::loopbackURL(url)) {
    check(base->scheme == "http" || base->scheme == "https");
    check(korvo::isLoopbackHost(base->host));
  }
}

void checkProxy(std::string_view url, std::string_view http, std::string_view https,
                std::string_view noProxy) {
  auto target = transport::parseURL(url);
  if (!target) return;
  const transport::ProxySettings settings{std::string(http), std::string(https),
                                          std::string(noProxy)};
  auto proxy = settings.proxyFor(*target);
  if (!proxy) return;
  if (korvo::isLoopbackHost(target->host)) check(proxy->scheme.empty());
  if (!proxy->scheme.empty()) check(proxy->scheme == "http" && !proxy->host.empty());
}

void checkEscapes(std::string_view s) {
  const std::string segment = transport::escapePathSegment(s);
  const std::string component = transport::escapeQueryComponent(s);
  check(unescape(segment, false) == std::string(s));
  check(unescape(component, true) == std::string(s));
  check(segment.find_first_of("/?# +") == std::string::npos);
  // A value escaped as a query component reads back from a query.
  check(transport::queryValue("a=1&k=" + component + "&k=2", "k") == s);
  (void)transport::queryValue(s, "k");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = korvo::fuzz::split(text, '\n', 4);
  for (std::string_view line : lines) {
    checkParsed(line);
    checkHost(line);
    checkTrust(line);
    checkEscapes(line);
  }
  const auto at = [&](std::size_t i) { return i < lines.size() ? lines[i] : std::string_view(); };
  checkProxy(at(0), at(1), at(2), at(3));
  if (lines.size() > 1) checkHost(text);
  return 0;
}
