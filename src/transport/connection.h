// One client connection towards a URL: resolved, connected (directly or
// through an HTTP proxy's CONNECT tunnel) and, for https and wss, secured
// with the client TLS settings.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "transport/net.h"
#include "transport/tls.h"
#include "transport/tls_stream.h"
#include "transport/url.h"

namespace korvo::transport {

// A plain or a TLS stream; every operation visits the one it holds.
struct ClientStream {
  std::variant<std::unique_ptr<TcpStream>, std::unique_ptr<TlsStream>> stream;
  // Whether requests go to an HTTP proxy in absolute form (plain http
  // through a proxy); CONNECT tunnels look direct.
  bool viaProxy = false;
  // The client identity a TLS connection was made with
  // (ClientTLS::connectionIdentity); empty for plain connections.
  std::string tlsIdentity;

  // The TCP connection's socket. Time limits go through expiresAt: a TLS
  // stream keeps its own.
  net::asio::ip::tcp::socket& socket() {
    return std::visit(
        [](auto& s) -> net::asio::ip::tcp::socket& {
          return net::beast::get_lowest_layer(*s).socket();
        },
        stream);
  }
  // Bounds every wait of the exchanges that follow; none for no limit.
  void expiresAt(std::optional<std::chrono::steady_clock::time_point> deadline);
  void close();
};

struct DialOptions {
  std::shared_ptr<const ClientTLS> tls;  // used for https and wss; defaults when empty
  ProxySettings proxy;
  // Applies to every step until the stream is handed over; none for no limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // For a plain http request through a proxy: talk to the proxy itself.
  bool allowAbsoluteForm = true;
};

// Opens a connection to `url`; ends early with the context's error when
// `ctx` ends. `method` only shapes error texts ("Post \"url\": ...").
net::Task<Result<ClientStream>> dial(const Context& ctx, const ParsedURL& url,
                                     const DialOptions& options);

// The default client TLS settings (system roots, no client certificate).
std::shared_ptr<const ClientTLS> defaultClientTLS();

}  // namespace korvo::transport
