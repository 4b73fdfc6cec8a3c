#include "identity/certificate.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <chrono>
#include <optional>

#include "identity/keys.h"
#include "identity/openssl_util.h"

namespace korvo::identity {
namespace {

constexpr std::string_view kCertificateType = "CERTIFICATE";

struct PemBlock {
  std::string type;
  std::string der;
};

// The next PEM block of `bio`, skipping text between blocks; nothing at the
// end of the input.
Result<std::optional<PemBlock>> nextPemBlock(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    if (ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return std::optional<PemBlock>();
    }
    return fail(detail::takeOpenSSLError("malformed PEM block"));
  }
  PemBlock block{name,
                 std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return std::optional<PemBlock>(std::move(block));
}

Result<std::shared_ptr<X509>> parseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  auto cert = detail::ownCert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return fail("malformed certificate: " + detail::takeOpenSSLError("invalid DER"));
  if (p != end) return fail("malformed certificate: trailing data");
  return cert;
}

Result<std::vector<std::shared_ptr<X509>>> loadChain(std::string_view pem) {
  auto bio = detail::memoryBio(pem);
  std::vector<std::shared_ptr<X509>> chain;
  bool sawBlock = false;
  for (;;) {
    auto block = nextPemBlock(bio.get());
    if (!block) return fail(block.error());
    if (!*block) break;
    sawBlock = true;
    if ((*block)->type != kCertificateType) continue;
    auto cert = parseCertificate((*block)->der);
    if (!cert) return fail(cert.error());
    chain.push_back(std::move(*cert));
  }
  if (!sawBlock) return fail("failed to find any PEM data in certificate input");
  if (chain.empty()) return fail("failed to find \"CERTIFICATE\" PEM block in certificate input");
  return chain;
}

// The device key, checked against the leaf, as the TLS key pair.
Result<DeviceCertificate> loadKeyPair(std::string_view chainPem, const PrivateKeyBytes& key) {
  DeviceCertificate out;
  auto pkey = detail::ed25519FromSeed(std::span<const std::uint8_t, 32>(key.data(), 32));
  if (!pkey) return fail(pkey.error());
  auto pem = detail::privateKeyPem(pkey->get());
  if (!pem) return fail(pem.error());
  auto chain = loadChain(chainPem);
  if (!chain) return fail(chain.error());
  EVP_PKEY* leafKey = X509_get0_pubkey(chain->front().get());
  if (leafKey == nullptr || EVP_PKEY_eq(leafKey, pkey->get()) != 1) {
    ERR_clear_error();
    return fail("private key does not match public key");
  }
  out.chain = std::move(*chain);
  out.leaf = out.chain.front();
  out.privateKey = std::move(*pkey);
  out.privateKeyPem = std::move(*pem);
  return out;
}

// notAfter and notBefore are whole seconds in UTC.
Result<Time> asTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    return fail(detail::takeOpenSSLError("invalid certificate time"));
  }
  using namespace std::chrono;
  const sys_days date =
      year_month_day(year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                     std::chrono::day(static_cast<unsigned>(tm.tm_mday)));
  const seconds s =
      date.time_since_epoch() + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
  return Time::fromUnix(s.count(), 0);
}

}  // namespace

Result<DeviceCertificate> DeviceTLSCertificate(std::string_view chainPem,
                                               std::string_view encodedPrivateKey) {
  auto key = decodePrivateKey(encodedPrivateKey);
  if (!key) return fail(key.error());
  auto pair = loadKeyPair(chainPem, *key);
  OPENSSL_cleanse(key->data(), key->size());
  if (!pair) return fail(pair.error().wrap("load device TLS certificate"));
  // The leaf is parsed while the pair is loaded, so a leaf that does not
  // parse is reported as a load failure.
  return pair;
}

Result<DeviceCertificate> X509KeyPair(std::string_view chainPem, std::string_view keyPem) {
  auto chain = loadChain(chainPem);
  if (!chain) return fail(chain.error());
  auto bio = detail::memoryBio(keyPem);
  auto pkey = detail::ownKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!pkey) return fail(detail::takeOpenSSLError("failed to find any PEM data in key input"));
  EVP_PKEY* leafKey = X509_get0_pubkey(chain->front().get());
  if (leafKey == nullptr || EVP_PKEY_eq(leafKey, pkey.get()) != 1) {
    ERR_clear_error();
    return fail("private key does not match public key");
  }
  auto pem = detail::privateKeyPem(pkey.get());
  if (!pem) return fail(pem.error());
  DeviceCertificate out;
  out.chain = std::move(*chain);
  out.leaf = out.chain.front();
  out.privateKey = std::move(pkey);
  out.privateKeyPem = std::move(*pem);
  return out;
}

Result<Time> DeviceCertificateExpiry(std::string_view pem) {
  auto bio = detail::memoryBio(pem);
  auto block = nextPemBlock(bio.get());
  if (!block || !*block || (*block)->type != kCertificateType) {
    return fail("device certificate PEM is invalid");
  }
  auto cert = parseCertificate((*block)->der);
  if (!cert) return fail(cert.error());
  return asTime(X509_get0_notAfter(cert->get()));
}

Result<void> useCertificate(SSL* ssl, const DeviceCertificate& cert) {
  bool ok = SSL_use_certificate(ssl, cert.leaf.get()) == 1 &&
            SSL_use_PrivateKey(ssl, cert.privateKey.get()) == 1 && SSL_clear_chain_certs(ssl) == 1;
  for (std::size_t i = 1; ok && i < cert.chain.size(); ++i) {
    ok = SSL_add1_chain_cert(ssl, cert.chain[i].get()) == 1;
  }
  if (!ok) return fail(detail::takeOpenSSLError("install device TLS certificate"));
  return {};
}

Result<void> useCertificate(SSL_CTX* ctx, const DeviceCertificate& cert) {
  bool ok = SSL_CTX_use_certificate(ctx, cert.leaf.get()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, cert.privateKey.get()) == 1 &&
            SSL_CTX_clear_chain_certs(ctx) == 1;
  for (std::size_t i = 1; ok && i < cert.chain.size(); ++i) {
    ok = SSL_CTX_add1_chain_cert(ctx, cert.chain[i].get()) == 1;
  }
  if (!ok) return fail(detail::takeOpenSSLError("install device TLS certificate"));
  return {};
}

}  // namespace korvo::identity
