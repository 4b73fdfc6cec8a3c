#include "identity/claims.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/encoding.h"
#include "identity/keys.h"
#include "identity/openssl_util.h"

namespace korvo::identity {

std::string encodeClaims(const EnrollmentClaims& claims) {
  JsonWriter w;
  w.beginObject();
  writeClaimsMembers(w, claims);
  w.endObject();
  return w.take();
}

Result<EnrollmentClaims> decodeClaims(const JsonNode& node) {
  return decodeRecord<EnrollmentClaims>(node);
}

Result<ClaimsSignature> Sign(std::string_view encodedPrivateKey, const EnrollmentClaims& claims) {
  auto key = decodePrivateKey(encodedPrivateKey);
  if (!key) return fail(key.error());
  const std::span<const std::uint8_t, 32> seed(key->data(), 32);
  const std::span<const std::uint8_t, 32> pub(key->data() + 32, 32);

  EnrollmentClaims own = claims;
  own.Version = kEnrollmentClaimsVersion;
  own.DeviceIdentity = DeviceIdentity(pub);
  const std::string message = encodeClaims(own);

  // OpenSSL derives the public half from the seed. A stored key whose halves
  // disagree thus yields a signature that fails under the returned public
  // key, so the Manager rejects it as it must.
  auto pkey = detail::ed25519FromSeed(seed);
  ClaimsSignature out{base64Encode(pub), {}};
  OPENSSL_cleanse(key->data(), key->size());
  if (!pkey) return fail(pkey.error());

  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  std::uint8_t sig[64];
  std::size_t sigLen = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sigLen,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return fail(detail::takeOpenSSLError("sign enrollment claims"));
  }
  out.signature = base64Encode(std::span<const std::uint8_t>(sig, sigLen));
  return out;
}

Result<bool> Verify(std::string_view publicKey, const EnrollmentClaims& claims,
                    std::string_view signature) {
  auto pub = base64Decode(publicKey);
  if (!pub || pub->size() != 32) return fail("invalid Ed25519 device public key");
  auto sig = base64Decode(signature);
  if (!sig || sig->size() != 64) return fail("invalid Ed25519 signature");
  auto pkey = detail::ed25519FromPublic(*pub);
  if (!pkey) return fail(pkey.error());

  const std::string message = encodeClaims(claims);
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey->get()) != 1) {
    return fail(detail::takeOpenSSLError("verify enrollment claims"));
  }
  const int ok =
      EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A rejected signature leaves its reason queued; it is an answer, not an
  // error, so the queue is not left to confuse the next OpenSSL caller.
  ERR_clear_error();
  return ok == 1;
}

}  // namespace korvo::identity
