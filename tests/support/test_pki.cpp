/*
 * Issues certificates from a test authority whose key pair is made at run time. Every issue() call
 * creates a fresh private key, has the authority sign its public half, and returns the key in both
 * forms next to the certificate.
 */
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include "identity/certificate.h"
#include "identity/keys.h"

namespace korvo::test {

TestPKI::TestPKI(const std::string& name) : ca_(*identity::CertificateAuthority::create(name)) {}

IssuedCertificate TestPKI::issue(const std::string& commonName,
                                 const std::vector<std::string>& organizationalUnits,
                                 const std::vector<std::string>& dnsNames,
                                 const std::vector<std::string>& ipAddresses,
                                 std::chrono::hours validFor) const {
  IssuedCertificate out;
  out.devicePrivateKey = *identity::NewPrivateKey();
  identity::CertificateRequest req;
  req.publicKey = identity::PublicKey(out.devicePrivateKey)->publicKey;
  req.commonName = commonName;
  req.organizationalUnits = organizationalUnits;
  req.dnsNames = dnsNames;
  req.ipAddresses = ipAddresses;
  // Starts an hour back so that a slightly slow clock still accepts it; validFor counts from now,
  // so the default window spans 25 hours.
  req.notBefore = Time::now().add(-std::chrono::hours(1));
  req.notAfter = Time::now().add(validFor);
  auto pem = ca_.issue(req);
  EXPECT_TRUE(pem.has_value()) << pem.error().message();
  out.certificatePem = pem.value_or("");
  // Used here to turn the base64 key into the PEM form.
  auto cert = identity::DeviceTLSCertificate(out.certificatePem, out.devicePrivateKey);
  EXPECT_TRUE(cert.has_value());
  if (cert) out.privateKeyPem = cert->privateKeyPem;
  return out;
}

IssuedCertificate TestPKI::server(const std::vector<std::string>& dnsNames) const {
  // localhost comes first, and the caller's names are added to it.
  std::vector<std::string> names{"localhost"};
  names.insert(names.end(), dnsNames.begin(), dnsNames.end());
  return issue("korvo test server", {"server"}, names, {"127.0.0.1"});
}

}  // namespace korvo::test
