// A development CA and a server certificate for the benchmarks' loopback
// TLS servers.
#pragma once

#include <filesystem>

#include "base/files.h"
#include "identity/ca.h"
#include "identity/certificate.h"
#include "identity/keys.h"

namespace korvo::bench {

// A CA and a server certificate for 127.0.0.1 in `dir` (ca.pem, cert.pem,
// key.pem); false when they could not be made.
inline bool serverCertificate(const std::filesystem::path& dir) {
  auto ca = identity::CertificateAuthority::create("Korvo bench CA");
  auto key = identity::NewPrivateKey();
  if (!ca || !key) return false;
  identity::CertificateRequest req;
  req.publicKey = identity::PublicKey(*key)->publicKey;
  req.commonName = "korvo bench relay";
  req.ipAddresses = {"127.0.0.1"};
  req.notBefore = Time::now().add(-std::chrono::hours(1));
  req.notAfter = Time::now().add(std::chrono::hours(24));
  auto pem = ca->issue(req);
  if (!pem) return false;
  auto cert = identity::DeviceTLSCertificate(*pem, *key);
  if (!cert) return false;
  return writeFileAtomic((dir / "ca.pem").string(), ca->certificatePem(), ".ca-*") &&
         writeFileAtomic((dir / "cert.pem").string(), *pem, ".cert-*") &&
         writeFileAtomic((dir / "key.pem").string(), cert->privateKeyPem, ".key-*");
}

}  // namespace korvo::bench
