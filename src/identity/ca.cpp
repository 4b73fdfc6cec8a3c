#include "identity/ca.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>

#include "base/encoding.h"
#include "identity/openssl_util.h"

// The builders below return OpenSSL-style success flags and leave the reason
// on OpenSSL's error queue, so that a certificate is built as one chain of
// steps and its failure is read once at the end.
namespace korvo::identity {
namespace {

using detail::takeOpenSSLError;

bool setSerial(X509* cert) {
  // Positive and at most 16 bytes, as verifiers expect of serial numbers.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_new(), BN_free);
  return bn && BN_rand(bn.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
         BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool setValidity(X509* cert, const Time& notBefore, const Time& notAfter) {
  return ASN1_TIME_set(X509_getm_notBefore(cert),
                       static_cast<std::time_t>(notBefore.unixSeconds())) != nullptr &&
         ASN1_TIME_set(X509_getm_notAfter(cert),
                       static_cast<std::time_t>(notAfter.unixSeconds())) != nullptr;
}

bool addName(X509_NAME* name, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.c_str()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// Organizational units before the common name, the order in which subjects
// are usually written and compared.
bool setSubject(X509* cert, const std::vector<std::string>& units, const std::string& cn) {
  X509_NAME* name = X509_get_subject_name(cert);
  for (const auto& ou : units) {
    if (!addName(name, "OU", ou)) return false;
  }
  return addName(name, "CN", cn);
}

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  const bool ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool sign(X509* cert, EVP_PKEY* key) {
  // Ed25519 hashes internally and takes no digest.
  const EVP_MD* md = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  return X509_sign(cert, key, md) > 0;
}

Result<std::string> encodeCertificate(X509* cert) {
  detail::BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) {
    return fail(takeOpenSSLError("encode certificate"));
  }
  return detail::bioText(out.get());
}

}  // namespace

Result<CertificateAuthority> CertificateAuthority::create(std::string_view commonName,
                                                          KeyAlgorithm algorithm) {
  EVP_PKEY* key = algorithm == KeyAlgorithm::Ed25519
                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) return fail(takeOpenSSLError("generate CA key"));
  CertificateAuthority ca;
  ca.key_ = detail::ownKey(key);
  ca.certificate_ = detail::ownCert(X509_new());
  X509* cert = ca.certificate_.get();

  const Time now = Time::now();
  const bool built =
      cert != nullptr && X509_set_version(cert, X509_VERSION_3) == 1 &&
      X509_set_pubkey(cert, key) == 1 && setSerial(cert) &&
      setValidity(cert, now.add(-std::chrono::hours(1)), now.add(std::chrono::hours(24 * 3653))) &&
      setSubject(cert, {}, std::string(commonName)) &&
      X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1 &&
      addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE") &&
      addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature") &&
      addExtension(cert, cert, NID_subject_key_identifier, "hash") && sign(cert, key);
  if (!built) return fail(takeOpenSSLError("create CA certificate"));

  auto certText = encodeCertificate(cert);
  if (!certText) return fail(certText.error());
  auto keyText = detail::privateKeyPem(key);
  if (!keyText) return fail(keyText.error());
  ca.certificatePem_ = std::move(*certText);
  ca.privateKeyPem_ = std::move(*keyText);
  return ca;
}

Result<CertificateAuthority> CertificateAuthority::load(std::string_view certificatePem,
                                                        std::string_view privateKeyPem) {
  CertificateAuthority ca;
  auto certBio = detail::memoryBio(certificatePem);
  ca.certificate_ = detail::ownCert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!ca.certificate_) return fail("load CA certificate: " + takeOpenSSLError("no certificate"));
  auto keyBio = detail::memoryBio(privateKeyPem);
  ca.key_ = detail::ownKey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!ca.key_) return fail("load CA key: " + takeOpenSSLError("no private key"));
  if (X509_check_private_key(ca.certificate_.get(), ca.key_.get()) != 1) {
    return fail("load CA key: " + takeOpenSSLError("key does not match the certificate"));
  }
  ca.certificatePem_ = std::string(certificatePem);
  ca.privateKeyPem_ = std::string(privateKeyPem);
  return ca;
}

Result<std::string> CertificateAuthority::issue(const CertificateRequest& request) const {
  auto pub = base64Decode(request.publicKey);
  if (!pub || pub->size() != 32) return fail("invalid Ed25519 device public key");
  auto subjectKey = detail::ed25519FromPublic(*pub);
  if (!subjectKey) return fail(subjectKey.error());

  std::string altNames;
  for (const auto& n : request.dnsNames) altNames += (altNames.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& a : request.ipAddresses) altNames += (altNames.empty() ? "IP:" : ",IP:") + a;

  auto owned = detail::ownCert(X509_new());
  X509* cert = owned.get();
  X509* issuer = certificate_.get();
  const bool built =
      cert != nullptr && X509_set_version(cert, X509_VERSION_3) == 1 &&
      X509_set_pubkey(cert, subjectKey->get()) == 1 && setSerial(cert) &&
      setValidity(cert, request.notBefore, request.notAfter) &&
      setSubject(cert, request.organizationalUnits, request.commonName) &&
      X509_set_issuer_name(cert, X509_get_subject_name(issuer)) == 1 &&
      addExtension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
      addExtension(cert, issuer, NID_key_usage, "critical,digitalSignature") &&
      addExtension(cert, issuer, NID_ext_key_usage,
                   altNames.empty() ? "clientAuth" : "serverAuth,clientAuth") &&
      addExtension(cert, issuer, NID_authority_key_identifier, "keyid") &&
      (altNames.empty() || addExtension(cert, issuer, NID_subject_alt_name, altNames)) &&
      sign(cert, key_.get());
  if (!built) return fail(takeOpenSSLError("issue certificate"));
  return encodeCertificate(cert);
}

}  // namespace korvo::identity
