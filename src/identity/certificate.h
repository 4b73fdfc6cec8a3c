// The device's TLS client certificate: the chain the Manager issued for the
// device key, joined with that key, ready to present for mutual TLS.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/times.h"

namespace korvo::identity {

struct DeviceCertificate {
  // Every CERTIFICATE block of the issued PEM text, in order; the leaf first.
  std::vector<std::shared_ptr<X509>> chain;
  std::shared_ptr<X509> leaf;  // chain[0]
  std::shared_ptr<EVP_PKEY> privateKey;
  std::string privateKeyPem;  // PKCS #8, a "PRIVATE KEY" block
};

// Fails with "load device TLS certificate: ..." when the text holds no
// certificate, a certificate does not parse, or the leaf is not for this key.
Result<DeviceCertificate> DeviceTLSCertificate(std::string_view chainPem,
                                               std::string_view encodedPrivateKey);

// A certificate chain and its private key from two PEM texts (any key type
// OpenSSL reads), checked to belong together: a static TLS identity.
Result<DeviceCertificate> X509KeyPair(std::string_view chainPem, std::string_view keyPem);

// The notAfter of the certificate in the text's first PEM block; any other
// first block is "device certificate PEM is invalid".
Result<Time> DeviceCertificateExpiry(std::string_view pem);

// Installs the leaf, the rest of the chain and the key as the certificate
// this side presents: per connection (for a certificate chosen at handshake
// time) or for every connection of a context.
Result<void> useCertificate(SSL* ssl, const DeviceCertificate& cert);
Result<void> useCertificate(SSL_CTX* ctx, const DeviceCertificate& cert);

}  // namespace korvo::identity
