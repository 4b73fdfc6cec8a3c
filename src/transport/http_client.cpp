#include "transport/http_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <optional>

#include "base/strings.h"
#include "transport/connection.h"
#include "transport/connection_pool.h"
#include "transport/http_fields.h"

namespace korvo::transport {
namespace asio = net::asio;
namespace beast = net::beast;
namespace http = beast::http;

Result<bool> followRedirects(const std::string& /*next*/, int hops) {
  if (hops >= 10) return fail("stopped after 10 redirects");
  return true;
}

Result<bool> refuseRedirects(const std::string&, int) { return false; }

HttpClient::HttpClient(std::shared_ptr<const ClientTLS> tls, Duration timeout,
                       RedirectPolicy redirect, ProxySettings proxy)
    : tls_(std::move(tls)),
      timeout_(timeout),
      redirect_(std::move(redirect)),
      proxy_(std::move(proxy)) {}

Result<std::shared_ptr<HttpClient>> NewHTTPClient(const std::string& caBundle,
                                                  const std::string& serverName,
                                                  ClientCertificateLoader loader,
                                                  Duration timeout) {
  std::shared_ptr<const ClientTLS> tls;
  if (!isSpaceText(caBundle) || !isSpaceText(serverName) || loader) {
    auto made = ClientTLS::create(caBundle, serverName, std::move(loader));
    if (!made) return fail(made.error());
    tls = *made;
  }
  return std::make_shared<HttpClient>(tls, timeout);
}

namespace {

std::string methodWord(const std::string& method) {
  // Errors name the method as "Post", "Get", ...
  std::string w;
  for (std::size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    w += i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return w;
}

constexpr std::size_t kBodyReadSize = 64 * 1024;
// Beast's default of 8 KiB for an answer's header lines is less than
// some applications' cookies and policies take.
constexpr std::uint32_t kHeaderLimit = 1 << 20;

bool isRedirect(const HttpResponse& r) {
  const int s = r.status;
  return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) &&
         r.headers.find(http::field::location) != r.headers.end();
}

// How far an exchange got, for what may be done with its connection.
struct ExchangeOutcome {
  bool sent = false;      // the request was written whole
  bool answered = false;  // a byte of an answer arrived
  // The answer was read to its end, nothing followed it, and neither side
  // asked to close: the connection may carry another exchange.
  bool reusable = false;
};

// The answer's header and up to `limit` bytes of its body. A redirect's
// body is never the sink's: it belongs to no answer the caller asked for.
template <typename Stream>
net::Task<Result<HttpResponse>> readResponse(Stream& stream, std::size_t limit, bool head,
                                             const BodySink* givenSink, ExchangeOutcome& outcome) {
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> reading;
  for (;;) {
    reading.emplace();
    reading->header_limit(kHeaderLimit);
    reading->body_limit(boost::none);  // the loop below stops at the limit
    reading->skip(head);               // an answer to HEAD has no body, whatever its length says
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, *reading, net::kNoThrow);
    if (hn > 0 || buffer.size() > 0) outcome.answered = true;
    if (hec) co_return fail(net::netError("read response", hec));
    // An interim answer (100 Continue, 103 Early Hints) comes before the
    // answer itself.
    const unsigned status = reading->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }
  auto& parser = *reading;
  HttpResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  out.headers = parser.get().base();
  const BodySink* sink = isRedirect(out) ? nullptr : givenSink;
  if (sink != nullptr) {
    if (auto taken = co_await sink->onHeader(out); !taken) co_return fail(taken.error());
  }
  char chunk[16384];
  // The buffer grows only as far as the header needed, and a body read
  // through it would come a few hundred bytes per pass: a large or
  // open-ended body gets room to be read in big pieces.
  if (const auto length = parser.content_length();
      !parser.is_done() && (!length || *length > sizeof chunk)) {
    buffer.reserve(kBodyReadSize);
  }
  while (!parser.is_done() && (sink != nullptr || out.body.size() < limit)) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    // Some, not all: a streamed body is passed on as it arrives.
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, net::kNoThrow);
    if (ec == http::error::need_buffer) ec = {};
    const std::string_view piece(chunk, sizeof chunk - parser.get().body().size);
    if (sink != nullptr) {
      if (!piece.empty()) {
        if (auto taken = co_await sink->onData(piece); !taken) co_return fail(taken.error());
      }
    } else {
      out.body.append(piece);
    }
    if (ec) co_return fail(net::netError("read response body", ec));
  }
  if (out.body.size() > limit) out.body.resize(limit);
  outcome.reusable = parser.is_done() && parser.keep_alive() && buffer.size() == 0;
  co_return out;
}

net::Task<Result<HttpResponse>> exchange(ClientStream& conn, const ParsedURL& url,
                                         const HttpRequest& request, std::size_t limit,
                                         const BodySink* sink, ExchangeOutcome& outcome) {
  const std::string target = conn.viaProxy ? url.scheme + "://" + url.authority() + url.target
                                           : url.target;
  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, url.authority());
  req.set(http::field::user_agent, "korvo-cluster");
  // A Host or User-Agent of the caller's (a proxied request's) replaces ours.
  for (const auto& [k, v] : request.headers) {
    const auto field = http::string_to_field(k);
    if (field == http::field::host || field == http::field::user_agent) {
      req.set(field, v);
    } else {
      req.insert(k, v);
    }
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    req.body() = request.body;
    req.prepare_payload();
  }
  co_return co_await std::visit(
      [&](auto& s) -> net::Task<Result<HttpResponse>> {
        auto [wec, wn] = co_await http::async_write(*s, req, net::kNoThrow);
        if (wec) co_return fail(net::netError("write request", wec));
        outcome.sent = true;
        auto response = co_await readResponse(*s, limit, request.method == "HEAD", sink, outcome);
        outcome.reusable = outcome.reusable && req.keep_alive();
        co_return response;
      },
      conn.stream);
}

// Whether a request that failed on a kept-alive connection is sent again on
// a new one. The server may have closed the connection just as the request
// went out; a request it cannot have applied (not written whole, so never
// complete at the server) or one whose repetition changes nothing
// (idempotent methods) is safe to send again, so long as no answer began.
bool retryOnFresh(const std::string& method, const ExchangeOutcome& outcome) {
  if (outcome.answered) return false;
  if (!outcome.sent) return true;
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

// Where a connection goes, as the pool tells its connections apart: the
// scheme, host and port, the proxy on the way and, for TLS, the settings
// (their roots, server name and loader); the client identity is checked
// per connection.
Result<std::string> destinationOf(const ParsedURL& url, const ProxySettings& proxies,
                                  const ClientTLS* tls) {
  auto proxy = proxies.proxyFor(url);
  if (!proxy) return fail(proxy.error());
  std::string key = url.scheme + "://" + url.hostPort();
  if (!proxy->scheme.empty()) {
    key += " via " + proxy->scheme + "://" + proxy->userinfo + "@" + proxy->hostPort();
  }
  if (url.secure()) key += " tls " + std::to_string(tls != nullptr ? tls->id() : 0);
  return key;
}

// Whether a redirect stays where the request's credentials were meant to
// go: the same host and port, and no step down from https to http.
bool keepsCredentials(const ParsedURL& from, const ParsedURL& to) {
  return beast::iequals(from.host, to.host) && from.port == to.port &&
         (from.scheme == to.scheme || !from.secure());
}

// The headers that carry credentials, which a redirect elsewhere drops (as
// browsers do).
bool carriesCredentials(std::string_view name) {
  return beast::iequals(name, "Authorization") || beast::iequals(name, "Cookie") ||
         beast::iequals(name, "Cookie2") || beast::iequals(name, "WWW-Authenticate");
}

// The Location of a redirect resolved against the URL it came from.
Result<std::string> resolveLocation(const std::string& base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return fail("failed to parse Location header " + quote(location));
  boost::urls::url dest;
  auto r = boost::urls::resolve(*b, *ref, dest);
  if (!r) return fail("failed to resolve Location header " + quote(location));
  return std::string(dest.buffer());
}

}  // namespace

net::Task<Result<HttpResponse>> HttpClient::send(Context ctx, HttpRequest request,
                                                 std::size_t bodyLimit,
                                                 const BodySink* sink) const {
  // The exchange's limit ends it on this loop, as its I/O lives here.
  auto timers = net::loopTimers(co_await asio::this_coro::executor);
  Context exchangeCtx =
      timeout_.count() > 0 ? ctx.withTimeout(timeout_, std::move(timers)) : ctx.child();
  DialOptions dial;
  dial.tls = tls_;
  dial.proxy = proxy_;
  if (auto d = exchangeCtx.deadline()) dial.deadline = *d;
  if (auto valid = checkMethod(request.method); !valid) co_return fail(valid.error());
  const std::string method = methodWord(request.method);
  std::string url = request.url;
  const auto wrapErr = [&](const Error& e) { return e.wrap(method + " " + quote(url)); };
  for (const auto& [name, value] : request.headers) {
    if (auto valid = checkHeaderField(name, value); !valid) co_return fail(wrapErr(valid.error()));
  }
  // The stream's own timer and the context's deadline fire together; the
  // caller should see the deadline whichever came first.
  const auto ended = [&]() -> std::optional<Error> {
    if (auto e = exchangeCtx.err()) return e;
    if (auto d = exchangeCtx.deadline(); d && std::chrono::steady_clock::now() >= *d) {
      return kDeadlineExceeded;
    }
    return std::nullopt;
  };
  std::optional<ParsedURL> first;
  for (int hops = 0;; ++hops) {
    auto parsed = parseURL(url);
    if (!parsed) co_return fail(wrapErr(parsed.error()));
    if (!first) {
      first = *parsed;
    } else if (!keepsCredentials(*first, *parsed)) {
      std::erase_if(request.headers, [](const auto& h) { return carriesCredentials(h.first); });
    }
    auto executor = co_await asio::this_coro::executor;
    const std::shared_ptr<const ClientTLS> tls =
        parsed->secure() ? (tls_ ? tls_ : defaultClientTLS()) : nullptr;
    auto destination = destinationOf(*parsed, proxy_, tls.get());
    if (!destination) co_return fail(wrapErr(destination.error()));
    std::optional<ClientStream> pooled = ConnectionPool::take(
        executor, *destination, [&tls] { return tls->currentIdentity(); });
    bool reused = pooled.has_value();
    // (No co_await inside a conditional expression: g++ 12 mishandles its
    // temporaries.)
    Result<ClientStream> conn = fail("no connection");
    if (reused) {
      conn = std::move(*pooled);
    } else {
      conn = co_await transport::dial(exchangeCtx, *parsed, dial);
    }
    if (!conn) co_return fail(wrapErr(ended().value_or(conn.error())));
    Result<HttpResponse> response = fail("no exchange");
    ExchangeOutcome outcome;
    for (;;) {
      if (reused) conn->expiresAt(dial.deadline);
      ClientStream* raw = &*conn;
      net::CancelGuard guard(exchangeCtx, executor, [raw] { raw->close(); });
      outcome = ExchangeOutcome{};
      response = co_await exchange(*conn, *parsed, request, bodyLimit, sink, outcome);
      if (response || !reused || ended() || !retryOnFresh(request.method, outcome)) break;
      conn->close();
      reused = false;
      conn = co_await transport::dial(exchangeCtx, *parsed, dial);
      if (!conn) co_return fail(wrapErr(ended().value_or(conn.error())));
    }
    if (response && outcome.reusable) {
      ConnectionPool::put(executor, *destination, std::move(*conn));
    } else {
      conn->close();
    }
    if (!response) {
      co_return fail(wrapErr(ended().value_or(response.error())));
    }
    response->url = url;
    if (!isRedirect(*response)) co_return response;
    const int s = response->status;
    const std::string_view location = response->headers.find(http::field::location)->value();
    auto next = resolveLocation(url, location);
    // A redirect that is not followed comes back as it is, whatever its
    // Location holds.
    auto follow = redirect_(next ? *next : std::string(location), hops + 1);
    if (follow && !*follow) co_return response;
    if (!next) co_return fail(wrapErr(next.error()));
    if (!follow) {
      url = *next;
      co_return fail(wrapErr(follow.error()));
    }
    if (s == 301 || s == 302 || s == 303) {
      // As browsers do: the next hop is a GET without the body.
      if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
      request.body.clear();
    }
    url = *next;
  }
}

Result<HttpResponse> HttpClient::sendBlocking(const Context& ctx, HttpRequest request,
                                              std::size_t bodyLimit, const BodySink* sink) const {
  asio::io_context io;
  std::optional<Result<HttpResponse>> out;
  asio::co_spawn(io, send(ctx, std::move(request), bodyLimit, sink),
                 [&](std::exception_ptr e, Result<HttpResponse> r) {
                   if (e) {
                     out = fail(net::exceptionError("http request", e));
                   } else {
                     out = std::move(r);
                   }
                 });
  io.run();
  return std::move(*out);
}

}  // namespace korvo::transport
