// The HTTP client towards a parent: TLS by the client settings, proxies
// from the environment, a whole-exchange time limit, redirect control, and
// answers read up to a size limit.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/times.h"
#include "transport/net.h"
#include "transport/tls.h"
#include "transport/url.h"

namespace korvo::transport {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  boost::beast::http::fields headers;
  std::string body;  // at most the limit asked for
  std::string url;   // where the answer came from, after redirects
};

// Decides on each redirect hop: true follows it, false hands the redirect
// answer to the caller, an error ends the request with it. `hops` counts
// the requests made so far.
using RedirectPolicy = std::function<Result<bool>(const std::string& next, int hops)>;

// Follows up to 10 redirects, like a browser.
Result<bool> followRedirects(const std::string& next, int hops);
// Never follows; the caller sees the redirect answer.
Result<bool> refuseRedirects(const std::string& next, int hops);

// Takes an answer's body as it arrives instead of HttpResponse::body:
// `onHeader` once the status and headers are in (the body is still empty
// then), `onData` for every piece after. An error from either ends the
// exchange with it. A redirect (with a Location) never reaches the sink:
// when the client follows it the sink sees the next answer, and when it
// does not its body is in HttpResponse::body as without a sink.
struct BodySink {
  std::function<net::Task<Result<void>>(const HttpResponse& head)> onHeader;
  std::function<net::Task<Result<void>>(std::string_view data)> onData;
};

class HttpClient {
 public:
  // `timeout` of zero means no limit.
  HttpClient(std::shared_ptr<const ClientTLS> tls, Duration timeout,
             RedirectPolicy redirect = followRedirects,
             ProxySettings proxy = ProxySettings::fromEnvironment());

  // One exchange, redirects included, within the time limit and the
  // context. At most `bodyLimit` bytes of the answer are read.
  net::Task<Result<HttpResponse>> send(Context ctx, HttpRequest request,
                                       std::size_t bodyLimit = 1 << 20,
                                       const BodySink* sink = nullptr) const;
  // The same on a private event loop in the calling thread.
  Result<HttpResponse> sendBlocking(const Context& ctx, HttpRequest request,
                                    std::size_t bodyLimit = 1 << 20,
                                    const BodySink* sink = nullptr) const;

  const std::shared_ptr<const ClientTLS>& tls() const { return tls_; }
  const ProxySettings& proxy() const { return proxy_; }

 private:
  std::shared_ptr<const ClientTLS> tls_;
  Duration timeout_;
  RedirectPolicy redirect_;
  ProxySettings proxy_;
};

// NewHTTPClient: the TLS settings of NewHTTPTransport and a time limit. TLS
// settings are made only when one of the three is given; otherwise the
// defaults (system roots, no client certificate) apply.
Result<std::shared_ptr<HttpClient>> NewHTTPClient(const std::string& caBundle,
                                                  const std::string& serverName,
                                                  ClientCertificateLoader loader,
                                                  Duration timeout);

}  // namespace korvo::transport
