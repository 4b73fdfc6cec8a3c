// A small certificate authority for tests and the Manager simulator: it
// makes its own self-signed root and issues certificates for device keys.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/times.h"

namespace korvo::identity {

enum class KeyAlgorithm { Ed25519, EcdsaP256 };

struct CertificateRequest {
  std::string publicKey;  // base64 of a 32-byte Ed25519 public key
  std::string commonName;
  std::vector<std::string> organizationalUnits;
  // Subject alternative names; a certificate with any of them may also
  // serve as a TLS server certificate.
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  Time notBefore;
  Time notAfter;
};

class CertificateAuthority {
 public:
  // A new root valid from an hour ago for ten years.
  static Result<CertificateAuthority> create(std::string_view commonName,
                                             KeyAlgorithm algorithm = KeyAlgorithm::Ed25519);
  // A root kept earlier as certificatePem() and privateKeyPem().
  static Result<CertificateAuthority> load(std::string_view certificatePem,
                                           std::string_view privateKeyPem);

  const std::string& certificatePem() const { return certificatePem_; }
  const std::string& privateKeyPem() const { return privateKeyPem_; }

  // The PEM text of a certificate for the request's key, signed by this root.
  Result<std::string> issue(const CertificateRequest& request) const;

 private:
  std::shared_ptr<X509> certificate_;
  std::shared_ptr<EVP_PKEY> key_;
  std::string certificatePem_;
  std::string privateKeyPem_;
};

}  // namespace korvo::identity
