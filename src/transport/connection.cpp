#include "transport/connection.h"

#include <openssl/ssl.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <charconv>
#include <vector>

#include "base/encoding.h"

namespace korvo::transport {
namespace asio = net::asio;
namespace beast = net::beast;
namespace http = beast::http;
using asio::ip::tcp;

void ClientStream::expiresAt(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::visit(
      [&](auto& s) {
        auto& tcp = beast::get_lowest_layer(*s);
        if (deadline) {
          tcp.expires_at(*deadline);
        } else {
          tcp.expires_never();
        }
      },
      stream);
}

void ClientStream::close() {
  boost::system::error_code ec;
  socket().shutdown(tcp::socket::shutdown_both, ec);
  socket().close(ec);
}

std::shared_ptr<const ClientTLS> defaultClientTLS() {
  static const std::shared_ptr<const ClientTLS> tls = [] {
    auto made = ClientTLS::create("", "", nullptr);
    return made ? std::shared_ptr<const ClientTLS>(*made) : nullptr;
  }();
  return tls;
}

namespace {

// The TLS layer's own words for a failed handshake, with the verification
// result when that was the cause.
Error handshakeError(TlsStream& s, const boost::system::error_code& ec) {
  if (auto loader = ClientTLS::loaderError(s.native_handle())) return *loader;
  const long verify = SSL_get_verify_result(s.native_handle());
  if (verify != X509_V_OK) {
    return Error(std::string("tls: failed to verify certificate: ") +
                 X509_verify_cert_error_string(verify));
  }
  return net::netError("tls handshake", ec);
}

net::Task<Result<void>> connectTcp(TcpStream& stream, const std::string& host,
                                   const std::string& port) {
  auto executor = co_await asio::this_coro::executor;
  // An address needs no lookup: the resolver would send it to its own
  // thread and back, two wakes between threads for every dial.
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code aec;
  const auto literal = asio::ip::make_address(host, aec);
  std::uint16_t number = 0;
  const auto [end, pec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (!aec && pec == std::errc() && end == port.data() + port.size()) {
    endpoints.emplace_back(literal, number);
  } else {
    tcp::resolver resolver(executor);
    auto [rec, results] = co_await resolver.async_resolve(host, port, net::kNoThrow);
    if (rec) co_return fail(net::netError("dial tcp: lookup " + host, rec));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // Each address in turn, on a socket opened close-on-exec.
  boost::system::error_code cec = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
    cec = net::openSocket(stream.socket(), endpoint.protocol());
    if (cec) continue;
    std::tie(cec) = co_await stream.async_connect(endpoint, net::kNoThrow);
    // Cancelled (the context ended) or out of time: no further address.
    if (!cec || cec == asio::error::operation_aborted || cec == beast::error::timeout) break;
  }
  if (cec) co_return fail(net::netError("dial tcp " + host + ":" + port, cec));
  co_return Result<void>{};
}

// Asks the proxy for a tunnel to the target's host and port.
net::Task<Result<void>> connectTunnel(TcpStream& stream, const ParsedURL& proxy,
                                      const ParsedURL& target) {
  http::request<http::empty_body> req(http::verb::connect, target.hostPort(), 11);
  req.set(http::field::host, target.hostPort());
  if (!proxy.userinfo.empty()) {
    req.set(http::field::proxy_authorization, "Basic " + base64Encode(proxy.userinfo));
  }
  auto [wec, wn] = co_await http::async_write(stream, req, net::kNoThrow);
  if (wec) co_return fail(net::netError("proxyconnect tcp", wec));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  auto [rec, rn] = co_await http::async_read_header(stream, buffer, parser, net::kNoThrow);
  if (rec) co_return fail(net::netError("proxyconnect tcp", rec));
  const auto status = parser.get().result_int();
  if (status != 200) {
    co_return fail("proxyconnect tcp: " + std::to_string(status) + " " +
                   std::string(parser.get().reason()));
  }
  co_return Result<void>{};
}

}  // namespace

net::Task<Result<ClientStream>> dial(const Context& ctx, const ParsedURL& url,
                                     const DialOptions& options) {
  auto executor = co_await asio::this_coro::executor;
  auto tcp = std::make_unique<TcpStream>(executor);
  if (options.deadline) tcp->expires_at(*options.deadline);
  // The connection moves into the TLS stream below; the guard closes it
  // wherever it is at the time.
  tcp::socket* current = &tcp->socket();
  net::CancelGuard guard(ctx, executor, [&current] {
    boost::system::error_code ignored;
    current->close(ignored);
  });
  const auto ended = [&]() -> std::optional<Error> { return ctx.err(); };

  auto proxy = options.proxy.proxyFor(url);
  if (!proxy) co_return fail(proxy.error());
  const bool proxied = !proxy->scheme.empty();
  const ParsedURL& first = proxied ? *proxy : url;
  if (auto c = co_await connectTcp(*tcp, first.host, first.port); !c) {
    if (auto e = ended()) co_return fail(*e);
    co_return fail(c.error());
  }
  ClientStream out;
  if (proxied && !url.secure() && options.allowAbsoluteForm) {
    out.viaProxy = true;
  } else if (proxied) {
    if (auto t = co_await connectTunnel(*tcp, *proxy, url); !t) {
      if (auto e = ended()) co_return fail(*e);
      co_return fail(t.error());
    }
  }
  if (!url.secure()) {
    out.stream = std::move(tcp);
    co_return out;
  }
  auto tls = options.tls ? options.tls : defaultClientTLS();
  if (!tls) co_return fail("no TLS settings");
  auto ssl = std::make_unique<TlsStream>(std::move(*tcp), tls->context());
  if (auto p = tls->prepare(ssl->native_handle(), url.host, url.port); !p) co_return fail(p.error());
  current = &beast::get_lowest_layer(*ssl).socket();
  if (options.deadline) beast::get_lowest_layer(*ssl).expires_at(*options.deadline);
  auto [hec] = co_await ssl->async_handshake(asio::ssl::stream_base::client, net::kNoThrow);
  if (hec) {
    if (auto e = ended()) co_return fail(*e);
    co_return fail(handshakeError(*ssl, hec));
  }
  out.tlsIdentity = ClientTLS::connectionIdentity(ssl->native_handle());
  out.stream = std::move(ssl);
  co_return out;
}

}  // namespace korvo::transport
