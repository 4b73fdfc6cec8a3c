// A development CA and a server certificate for the benchmarks' loopback
// TLS servers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/files.h"
#include "identity/ca.h"
#include "identity/certificate.h"
#include "identity/keys.h"

namespace korvo::bench {

// One certificate of `ca` for a fresh key: its PEM and the key's.
inline std::optional<std::pair<std::string, std::string>> issue(
    identity::CertificateAuthority& ca, identity::CertificateRequest req) {
  auto key = identity::NewPrivateKey();
  if (!key) return std::nullopt;
  req.publicKey = identity::PublicKey(*key)->publicKey;
  req.notBefore = Time::now().add(-std::chrono::hours(1));
  req.notAfter = Time::now().add(std::chrono::hours(24));
  auto pem = ca.issue(req);
  if (!pem) return std::nullopt;
  auto cert = identity::DeviceTLSCertificate(*pem, *key);
  if (!cert) return std::nullopt;
  return std::pair{*pem, cert->privateKeyPem};
}

// A CA and a server certificate for 127.0.0.1 and localhost in `dir`
// (ca.pem, cert.pem, key.pem) and, with `client`, a client certificate of
// the same CA for a controller (client.pem, client-key.pem); false when
// they could not be made.
inline bool serverCertificate(const std::filesystem::path& dir, bool client = false) {
  auto ca = identity::CertificateAuthority::create("Korvo bench CA");
  if (!ca) return false;
  identity::CertificateRequest req;
  req.commonName = "korvo bench relay";
  req.ipAddresses = {"127.0.0.1"};
  req.dnsNames = {"localhost"};
  const auto server = issue(*ca, req);
  if (!server) return false;
  bool ok = writeFileAtomic((dir / "ca.pem").string(), ca->certificatePem(), ".ca-*") &&
            writeFileAtomic((dir / "cert.pem").string(), server->first, ".cert-*") &&
            writeFileAtomic((dir / "key.pem").string(), server->second, ".key-*");
  if (ok && client) {
    identity::CertificateRequest creq;
    creq.commonName = "korvo bench controller";
    creq.organizationalUnits = {"controller"};
    const auto c = issue(*ca, creq);
    ok = c && writeFileAtomic((dir / "client.pem").string(), c->first, ".client-*") &&
         writeFileAtomic((dir / "client-key.pem").string(), c->second, ".client-key-*");
  }
  return ok;
}

}  // namespace korvo::bench
