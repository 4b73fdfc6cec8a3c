/*
 * Wraps OpenSSL's C objects and its error queue for the identity code. New objects go straight
 * into owning smart pointers, and a failed call becomes a Result error whose text comes from
 * takeOpenSSLError. PEM text passes through memory BIOs.
 */
#include "identity/openssl_util.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace korvo::identity::detail {

std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* key) {
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

std::shared_ptr<X509> ownCert(X509* cert) { return std::shared_ptr<X509>(cert, X509_free); }

std::string takeOpenSSLError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  // A code with no known reason text falls through to OpenSSL's generic formatted form below.
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

BioPtr memoryBio(std::string_view text) {
  // OpenSSL refuses a null buffer, which an empty view may carry.
  const char* data = text.data() != nullptr ? text.data() : "";
  // The BIO reads the caller's bytes in place, and the explicit length means they need no
  // terminating zero.
  return BioPtr(BIO_new_mem_buf(data, static_cast<int>(text.size())));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the bytes are copied out before the BIO can be
  // freed.
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

Result<std::shared_ptr<EVP_PKEY>> ed25519FromSeed(std::span<const std::uint8_t, 32> seed) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key == nullptr) return fail(takeOpenSSLError("create Ed25519 private key"));
  return ownKey(key);
}

Result<std::shared_ptr<EVP_PKEY>> ed25519FromPublic(std::span<const std::uint8_t> publicKey) {
  EVP_PKEY* key =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
  if (key == nullptr) return fail(takeOpenSSLError("create Ed25519 public key"));
  return ownKey(key);
}

Result<std::string> privateKeyPem(EVP_PKEY* key) {
  BioPtr out(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the PEM text holds the key unencrypted.
  if (!out ||
      PEM_write_bio_PKCS8PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(takeOpenSSLError("encode PKCS #8 private key"));
  }
  return bioText(out.get());
}

}  // namespace korvo::identity::detail
