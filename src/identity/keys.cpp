/*
 * Creates, decodes and uses Ed25519 device keys, and computes SHA-256 digests. Text keys enter
 * through decodePrivateKey, whose 64 bytes split into the seed at offset 0 and the public key at
 * offset 32. Signing rebuilds an OpenSSL key from the seed half, while PublicKey and the identity
 * rest on the stored public half, so the halves must match for a signature to verify under the
 * reported key.
 */
#include "identity/keys.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

#include "base/encoding.h"
#include "base/strings.h"
#include "identity/openssl_util.h"

namespace korvo::identity {

Result<PrivateKeyBytes> decodePrivateKey(std::string_view encoded) {
  auto raw = base64Decode(trimSpace(encoded));
  if (!raw || raw->size() != PrivateKeyBytes{}.size()) {
    // Text of the wrong length may still be key material, such as a bare 32-byte seed, so it is
    // wiped before the failure is returned.
    if (raw) OPENSSL_cleanse(raw->data(), raw->size());
    return fail(std::string(kInvalidPrivateKey));
  }
  PrivateKeyBytes key;
  std::copy(raw->begin(), raw->end(), key.begin());
  OPENSSL_cleanse(raw->data(), raw->size());
  return key;
}

Result<std::string> privateKeyFromSeed(std::span<const std::uint8_t, 32> seed) {
  auto pkey = detail::ed25519FromSeed(seed);
  if (!pkey) return fail(pkey.error());
  PrivateKeyBytes key;
  std::copy(seed.begin(), seed.end(), key.begin());
  std::size_t publicLen = 32;
  // OpenSSL computes the public half from the seed and writes it to bytes 32 to 63. publicLen goes
  // in as the room available and comes back as the count written.
  if (EVP_PKEY_get_raw_public_key(pkey->get(), key.data() + 32, &publicLen) != 1 ||
      publicLen != 32) {
    return fail(detail::takeOpenSSLError("derive Ed25519 public key"));
  }
  std::string encoded = base64Encode(key);
  OPENSSL_cleanse(key.data(), key.size());
  return encoded;
}

Result<std::string> NewPrivateKey() {
  auto seed = randomBytes(32);
  if (!seed) return fail(seed.error());
  auto encoded = privateKeyFromSeed(std::span<const std::uint8_t, 32>(seed->data(), 32));
  // Wiped before the caller looks at the result, so the seed goes on failure too.
  OPENSSL_cleanse(seed->data(), seed->size());
  return encoded;
}

Result<DevicePublicKey> PublicKey(std::string_view encodedPrivateKey) {
  auto key = decodePrivateKey(encodedPrivateKey);
  if (!key) return fail(key.error());
  const std::span<const std::uint8_t, 32> pub(key->data() + 32, 32);
  DevicePublicKey out{base64Encode(pub), DeviceIdentity(pub)};
  OPENSSL_cleanse(key->data(), key->size());
  return out;
}

std::string DeviceIdentity(std::span<const std::uint8_t, 32> publicKey) {
  const auto digest = Sha256::of(
      std::string_view(reinterpret_cast<const char*>(publicKey.data()), publicKey.size()));
  // Half of the 32-byte digest is kept: 16 bytes give 32 hex digits, 36 characters with the
  // prefix.
  return "kvi-" + hexEncode(std::span<const std::uint8_t>(digest.data(), 16));
}

Result<std::string> NewNonce() {
  auto b = randomBytes(32);
  if (!b) return fail(b.error());
  return base64URLEncode(*b);
}

Result<std::array<std::uint8_t, 64>> signEd25519(std::string_view encodedPrivateKey,
                                                 std::string_view message) {
  auto key = decodePrivateKey(encodedPrivateKey);
  if (!key) return fail(key.error());
  auto pkey = detail::ed25519FromSeed(std::span<const std::uint8_t, 32>(key->data(), 32));
  // The OpenSSL key holds its own copy of the seed, so the decoded bytes can go now. Doing it
  // ahead of the check covers both outcomes.
  OPENSSL_cleanse(key->data(), key->size());
  if (!pkey) return fail(pkey.error());
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig{};
  std::size_t sigLen = sig.size();
  // Ed25519 does its own hashing, so no digest is named, and the message is signed in one call
  // instead of by update steps.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &sigLen,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return fail(detail::takeOpenSSLError("Ed25519 sign"));
  }
  return sig;
}

Result<bool> verifyEd25519(std::span<const std::uint8_t> publicKey, std::string_view message,
                           std::span<const std::uint8_t> signature) {
  auto pkey = detail::ed25519FromPublic(publicKey);
  if (!pkey) return fail(pkey.error());
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey->get()) != 1) {
    return fail(detail::takeOpenSSLError("Ed25519 verify"));
  }
  const int ok =
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A rejected signature leaves its reason queued; it is an answer, not an
  // error, so the queue is not left to confuse the next OpenSSL caller.
  ERR_clear_error();
  // Zero and negative results both become false, so a signature of the wrong length is a false
  // here, not an error.
  return ok == 1;
}

struct Sha256::State {
  detail::MdCtxPtr ctx{EVP_MD_CTX_new()};
};

// Hashing in memory fails only in a broken crypto library; a digest of
// unset bytes would be worse than stopping.
Sha256::Sha256() : state_(new State) {
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256::~Sha256() { delete state_; }

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) std::abort();
}

std::array<std::uint8_t, 32> Sha256::of(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

// Ends the hash. The context is not set up again afterwards, so call this once, after the last
// update.
std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    std::abort();
  }
  return out;
}

}  // namespace korvo::identity
