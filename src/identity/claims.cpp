#include "identity/claims.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/encoding.h"
#include "identity/keys.h"
#include "identity/openssl_util.h"

namespace korvo::identity {

void writeClaimsMembers(JsonWriter& w, const EnrollmentClaims& c) {
  w.member("version", c.Version);
  w.member("device_identity", c.DeviceIdentity);
  w.member("nonce", c.Nonce);
  w.member("issued_at", formatRFC3339(c.IssuedAt));
  w.member("cluster_id", c.ClusterID);
  w.member("hostname", c.Hostname);
  w.member("role", c.Role);
  w.member("os", c.OS);
  w.member("arch", c.Arch);
  w.member("agent_version", c.AgentVersion);
  w.member("korvo_api", c.KorvoAPI);
  if (!c.ControllerEndpoint.empty()) w.member("controller_endpoint", c.ControllerEndpoint);
  if (!c.ControllerServerName.empty()) {
    w.member("controller_server_name", c.ControllerServerName);
  }
  if (c.ControllerCapacity != 0) w.member("controller_capacity", c.ControllerCapacity);
  if (!c.Labels.empty()) w.key("labels").stringMap(c.Labels);
  if (!c.ExternalReferences.empty()) {
    w.key("external_references").stringMap(c.ExternalReferences);
  }
}

std::string encodeClaims(const EnrollmentClaims& claims) {
  JsonWriter w;
  w.beginObject();
  writeClaimsMembers(w, claims);
  w.endObject();
  return w.take();
}

Result<EnrollmentClaims> decodeClaims(const JsonNode& node) {
  EnrollmentClaims c;
  JsonObjectReader r(node, "enrollment_claims");
  r.text("version", c.Version);
  r.text("device_identity", c.DeviceIdentity);
  r.text("nonce", c.Nonce);
  r.time("issued_at", c.IssuedAt);
  r.text("cluster_id", c.ClusterID);
  r.text("hostname", c.Hostname);
  r.text("role", c.Role);
  r.text("os", c.OS);
  r.text("arch", c.Arch);
  r.text("agent_version", c.AgentVersion);
  r.text("korvo_api", c.KorvoAPI);
  r.text("controller_endpoint", c.ControllerEndpoint);
  r.text("controller_server_name", c.ControllerServerName);
  r.int64("controller_capacity", c.ControllerCapacity);
  r.textMap("labels", c.Labels);
  r.textMap("external_references", c.ExternalReferences);
  if (auto done = r.finish(); !done) return fail(done.error());
  return c;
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
