// TLS settings for every connection towards a parent and for the relay's
// downstream server, and the device-role questions asked of a verified
// client certificate.
#pragma once

#include <openssl/types.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "identity/certificate.h"

namespace korvo::transport {

// Called at each handshake in which the server asks for a client
// certificate: a certificate is presented, nothing sends an empty list, an
// error fails the handshake. It may run on several threads at once.
using ClientCertificateLoader =
    std::function<Result<std::optional<identity::DeviceCertificate>>()>;

// The TLS side of an HTTP transport towards a parent. Built once, shared by
// every connection; never changed afterwards but for the session tickets it
// keeps for later connections.
extern const Error kNoCACertificate;  // "TLS CA bundle does not contain a certificate"

class SessionCache;
extern const std::string_view kUnasked;

class ClientTLS {
 public:
  // `caBundle` adds to the system roots, or with `bundleOnly` replaces
  // them; `serverName` (trimmed) replaces the URL's host for SNI and
  // verification; `loader` may be empty. A bundle without a certificate
  // fails with kNoCACertificate.
  static Result<std::shared_ptr<ClientTLS>> create(const std::string& caBundle,
                                                   const std::string& serverName,
                                                   ClientCertificateLoader loader,
                                                   bool bundleOnly = false);
  ClientTLS(const ClientTLS&) = delete;
  ClientTLS& operator=(const ClientTLS&) = delete;

  SSL_CTX* context() const { return ctx_->native_handle(); }
  boost::asio::ssl::context& asioContext() const { return *ctx_; }
  // The name to send and verify for a URL host.
  std::string serverNameFor(const std::string& urlHost) const {
    return serverName_.empty() ? urlHost : serverName_;
  }
  // Prepares a connection's SSL object: SNI, host or IP verification, and
  // the handshake state the certificate callback uses. With the URL's port,
  // the connection resumes a session kept from an earlier one to the same
  // host, port and server name made with the client identity the loader
  // supplies now (a ticket is used once), and keeps the tickets it gets.
  Result<void> prepare(SSL* ssl, const std::string& urlHost, const std::string& port = "") const;
  // After a failed handshake: the loader's error, if that was the cause.
  static std::optional<Error> loaderError(SSL* ssl);

  // The client identity the loader supplies now: empty without a loader,
  // "none" for no certificate, otherwise the leaf's SHA-256 in hex. A
  // loader error is returned.
  Result<std::string> currentIdentity() const;
  // The identity a prepared connection presented: the one its handshake
  // gave the server or, on a resumed session, the one of the session.
  // kUnasked where the server asked for none (its connections and
  // sessions hold no identity), empty without a loader.
  static std::string connectionIdentity(SSL* ssl);
  // Tells these settings apart from any other, for keying connections.
  std::uint64_t id() const { return id_; }

  const std::string& serverName() const { return serverName_; }
  bool hasLoader() const { return static_cast<bool>(loader_); }

 private:
  ClientTLS() = default;
  static int certificateCallback(SSL* ssl, void* arg);
  std::string identityOf(const std::shared_ptr<X509>& leaf) const;

  std::unique_ptr<boost::asio::ssl::context> ctx_;
  std::string serverName_;
  ClientCertificateLoader loader_;
  std::uint64_t id_ = 0;
  std::shared_ptr<SessionCache> sessions_;
  // The last leaf the loader gave and its fingerprint: a loader that hands
  // out the same certificate again is not hashed again.
  mutable std::mutex identityMu_;
  mutable std::shared_ptr<X509> lastLeaf_;
  mutable std::string lastIdentity_;
};

// Trusted certificates: a copy of the system roots (when asked and
// available) plus every CERTIFICATE block of the bundle that parses.
// Errors: "read TLS CA bundle: %w", "TLS CA bundle does not contain a
// certificate".
Result<X509_STORE*> loadCertificatePool(const std::string& path, bool withSystemRoots);

// The relay's downstream server settings. With a client CA bundle, a client
// certificate is verified when one is sent; a client without one is still
// admitted.
class ServerTLS {
 public:
  static Result<std::shared_ptr<ServerTLS>> create(const std::string& certPath,
                                                   const std::string& keyPath,
                                                   const std::string& clientCAPath);
  // Server settings from PEM texts in memory (simulators and tests).
  static Result<std::shared_ptr<ServerTLS>> fromPem(const std::string& certPem,
                                                    const std::string& keyPem,
                                                    const std::string& clientCAPem);
  ServerTLS(const ServerTLS&) = delete;
  ServerTLS& operator=(const ServerTLS&) = delete;
  SSL_CTX* context() const { return ctx_->native_handle(); }
  boost::asio::ssl::context& asioContext() const { return *ctx_; }

 private:
  ServerTLS() = default;
  std::unique_ptr<boost::asio::ssl::context> ctx_;
};

inline Result<std::shared_ptr<ServerTLS>> NewServerTLSConfig(const std::string& certPath,
                                                             const std::string& keyPath,
                                                             const std::string& clientCAPath) {
  return ServerTLS::create(certPath, keyPath, clientCAPath);
}

// What a server learnt about the client during the handshake.
struct PeerInfo {
  bool tls = false;
  bool presentedCertificate = false;
  bool verified = false;  // a chain to the client CA bundle was built
  std::vector<std::string> organizationalUnits;  // of the leaf's subject, in order
  // The client resumed an earlier session: the certificate and its
  // verification are that session's.
  bool resumed = false;

  static PeerInfo fromSSL(SSL* ssl);
};

bool HasVerifiedClientCertificate(const PeerInfo& peer);
// "node", "controller" or "server" when the verified leaf names exactly one
// of them (repeats allowed); nothing otherwise.
std::optional<std::string> VerifiedDeviceRole(const PeerInfo& peer);

}  // namespace korvo::transport
