#include "identity/claims.h"

#include <openssl/crypto.h>

#include "base/encoding.h"
#include "identity/keys.h"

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
  const std::span<const std::uint8_t, 32> pub(key->data() + 32, 32);

  EnrollmentClaims own = claims;
  own.Version = kEnrollmentClaimsVersion;
  own.DeviceIdentity = DeviceIdentity(pub);
  const std::string message = encodeClaims(own);

  // The signature comes from the seed alone. A stored key whose halves
  // disagree thus yields a signature that fails under the returned public
  // key, so the Manager rejects it as it must.
  auto sig = signEd25519(encodedPrivateKey, message);
  ClaimsSignature out{base64Encode(pub), {}};
  OPENSSL_cleanse(key->data(), key->size());
  if (!sig) return fail(sig.error().wrap("sign enrollment claims"));
  out.signature = base64Encode(*sig);
  return out;
}

Result<bool> Verify(std::string_view publicKey, const EnrollmentClaims& claims,
                    std::string_view signature) {
  auto pub = base64Decode(publicKey);
  if (!pub || pub->size() != 32) return fail("invalid Ed25519 device public key");
  auto sig = base64Decode(signature);
  if (!sig || sig->size() != 64) return fail("invalid Ed25519 signature");
  return verifyEd25519(*pub, encodeClaims(claims), *sig);
}

}  // namespace korvo::identity
