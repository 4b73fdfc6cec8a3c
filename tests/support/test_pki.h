// A certificate authority made at run time for loopback TLS tests, with
// server and device certificates issued on demand.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "identity/ca.h"

namespace korvo::test {

struct IssuedCertificate {
  std::string certificatePem;
  std::string privateKeyPem;     // PKCS #8
  std::string devicePrivateKey;  // the same key in the agent's base64 form
};

class TestPKI {
 public:
  explicit TestPKI(const std::string& name = "Korvo Test CA");
  const std::string& caPem() const { return ca_.certificatePem(); }
  const identity::CertificateAuthority& ca() const { return ca_; }

  IssuedCertificate issue(const std::string& commonName,
                          const std::vector<std::string>& organizationalUnits = {},
                          const std::vector<std::string>& dnsNames = {},
                          const std::vector<std::string>& ipAddresses = {},
                          std::chrono::hours validFor = std::chrono::hours(24)) const;
  // A server certificate for 127.0.0.1, localhost and the given names.
  IssuedCertificate server(const std::vector<std::string>& dnsNames = {}) const;

 private:
  identity::CertificateAuthority ca_;
};

}  // namespace korvo::test
