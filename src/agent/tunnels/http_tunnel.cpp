#include "agent/tunnels/http_tunnel.h"

#include <zlib.h>

#include <array>
#include <cctype>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/encoding.h"
#include "base/hosts.h"
#include "base/logger.h"
#include "protocol/messages.h"
#include "transport/http_client.h"

namespace korvo::agent {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;

constexpr auto kMaxTunnelTimeout = 60s;
// A gzip answer carries a little more than what it decodes to when its
// content does not compress; this much is read beyond the limit for it.
constexpr std::size_t kCompressedSlack = 64u << 10;

constexpr std::array<std::string_view, 14> kFilteredHeaders = {"Connection",
                                                               "Proxy-Connection",
                                                               "Keep-Alive",
                                                               "Proxy-Authenticate",
                                                               "Proxy-Authorization",
                                                               "Te",
                                                               "Trailer",
                                                               "Transfer-Encoding",
                                                               "Upgrade",
                                                               "Content-Length",
                                                               "Sec-Websocket-Key",
                                                               "Sec-Websocket-Version",
                                                               "Sec-Websocket-Extensions",
                                                               "Sec-Websocket-Protocol"};

bool filtered(std::string_view name) {
  for (std::string_view f : kFilteredHeaders) {
    if (beast::iequals(name, f)) return true;
  }
  return false;
}

// The request header lines the HTTP client sets itself, from the URL and
// the body.
bool setByClient(std::string_view name) {
  return beast::iequals(name, "Host") || beast::iequals(name, "Content-Length") ||
         beast::iequals(name, "Transfer-Encoding");
}

// A gzip stream decoded, every member of it; fails when it is broken or
// decodes to more than `limit` bytes (then the text says so, to be told
// apart).
Result<std::string> gunzip(std::string_view data, std::size_t limit, bool& tooLarge) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail("gzip: cannot start decoding");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    std::array<char, 65536> chunk;
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = chunk.size();
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return fail(rc == Z_BUF_ERROR ? "gzip: unexpected EOF" : "gzip: invalid data");
    }
    out.append(chunk.data(), chunk.size() - z.avail_out);
    if (out.size() > limit) {
      inflateEnd(&z);
      tooLarge = true;
      return fail("gzip: too large");
    }
    if (rc != Z_STREAM_END) continue;
    // Members may follow one another (RFC 1952 section 2.2).
    if (z.avail_in == 0) break;
    inflateReset(&z);
  }
  inflateEnd(&z);
  return out;
}

// The query as the Manager wrote it, with each '%' that starts no escape
// written as "%25": the URL keeps valid escapes, escapes the characters a
// query may not hold (a control character or a space would otherwise
// break the request line), and refuses a stray '%'.
std::string escapeStrayPercents(std::string_view query) {
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  out.reserve(query.size());
  for (std::size_t i = 0; i < query.size(); ++i) {
    out += query[i];
    if (query[i] != '%') continue;
    const bool escape = i + 2 < query.size() && hex(query[i + 1]) && hex(query[i + 2]);
    if (!escape) out += "25";
  }
  return out;
}

// A header name in its canonical form, as the Manager keys them:
// "content-type" and "CONTENT-TYPE" both become "Content-Type".
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z' && upper) c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z' && !upper) c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

protocol::TunnelResponse failed(const std::string& id, std::string error) {
  protocol::TunnelResponse out;
  out.ID = id;
  out.Error = std::move(error);
  return out;
}

}  // namespace

Result<boost::urls::url> panelRequestURL(const protocol::TunnelRequest& request) {
  // Any letter case of the scheme; a fragment is no part of a request.
  auto parsed = boost::urls::parse_uri(request.Target);
  if (!parsed ||
      (parsed->scheme_id() != boost::urls::scheme::http &&
       parsed->scheme_id() != boost::urls::scheme::https) ||
      !isLoopbackHost(parsed->host_address())) {
    return fail("Korvo panel target must be a loopback HTTP address");
  }
  boost::urls::url url(*parsed);
  url.set_scheme_id(parsed->scheme_id());
  url.remove_fragment();
  url.set_path(request.Path);
  if (request.RawQuery.empty()) {
    url.remove_query();
  } else {
    const std::string query = escapeStrayPercents(request.RawQuery);
    url.set_encoded_query(boost::urls::pct_string_view(query));
  }
  return url;
}

Duration tunnelTimeout(Duration commandTimeout) {
  if (commandTimeout > Duration(0) && commandTimeout <= kMaxTunnelTimeout) return commandTimeout;
  return kMaxTunnelTimeout;
}

protocol::HeaderSet cloneHTTPHeaders(const protocol::HeaderSet& headers) {
  protocol::HeaderSet out;
  for (const auto& [name, values] : headers) {
    if (!filtered(name)) out.emplace(name, values);
  }
  return out;
}

net::Task<protocol::TunnelResponse> executeTunnelRequest(Context ctx, Duration commandTimeout,
                                                         protocol::TunnelRequest request) {
  const std::string id = request.ID;
  auto url = panelRequestURL(request);
  if (!url) co_return failed(id, url.error().message());
  transport::HttpRequest req;
  req.method = request.Method;
  req.url = std::string(url->buffer());
  if (!request.BodyBase64.empty()) {
    auto body = base64Decode(request.BodyBase64);
    if (!body) co_return failed(id, "decode tunnel request body: " + body.error().message());
    req.body.assign(body->begin(), body->end());
  }
  bool askedEncoding = false;
  for (const auto& [name, values] : request.Headers) {
    if (beast::iequals(name, "Accept-Encoding")) askedEncoding = true;
    if (setByClient(name)) continue;
    for (const auto& v : values) req.headers.emplace_back(name, v);
  }
  // Without an encoding of the Manager's, the answer may come compressed
  // and is decoded here.
  if (!askedEncoding) req.headers.emplace_back("Accept-Encoding", "gzip");

  const Duration limit = tunnelTimeout(commandTimeout);
  const transport::HttpClient client(nullptr, limit, transport::refuseRedirects,
                                     transport::ProxySettings{});
  auto answer = co_await client.send(ctx.withTimeout(limit), std::move(req),
                                     kMaxTunnelBody + kCompressedSlack + 1);
  if (!answer) co_return failed(id, answer.error().message());

  protocol::HeaderSet headers;
  for (const auto& field : answer->headers) {
    headers[canonicalHeaderName(field.name_string())].emplace_back(field.value());
  }
  std::string body = std::move(answer->body);
  const auto encoding = answer->headers.find(beast::http::field::content_encoding);
  // An answer without a body (to HEAD, or a 204 or 304) has nothing to
  // decode, whatever its header says.
  if (!askedEncoding && !body.empty() && encoding != answer->headers.end() &&
      beast::iequals(encoding->value(), "gzip")) {
    bool tooLarge = false;
    auto decoded = gunzip(body, kMaxTunnelBody, tooLarge);
    if (!decoded) {
      co_return failed(
          id, tooLarge ? "Korvo panel response exceeds 16 MiB" : decoded.error().message());
    }
    body = std::move(*decoded);
    std::erase_if(headers, [](const auto& h) {
      return beast::iequals(h.first, "Content-Encoding") ||
             beast::iequals(h.first, "Content-Length");
    });
  }
  if (body.size() > kMaxTunnelBody) co_return failed(id, "Korvo panel response exceeds 16 MiB");

  protocol::TunnelResponse out;
  out.ID = id;
  out.StatusCode = answer->status;
  out.Headers = cloneHTTPHeaders(headers);
  out.BodyBase64 = base64Encode(body);
  co_return out;
}

net::Task<void> executeTunnelAndReport(Context ctx, std::shared_ptr<ControlWriter> writer,
                                       Duration commandTimeout, protocol::TunnelRequest request) {
  const std::string id = request.ID;
  protocol::TunnelResponse response =
      co_await executeTunnelRequest(ctx, commandTimeout, std::move(request));
  JsonFields message = protocol::tunnelResponseMessage(response);
  if (auto sent = co_await writer->writeFromLoop(std::move(message)); !sent) {
    log::error("report tunnel response", {{"request_id", id}, {"err", sent.error()}});
  }
}

}  // namespace korvo::agent
