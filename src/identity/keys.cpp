#include "identity/keys.h"

#include <openssl/crypto.h>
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
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Hashing 32 bytes in memory fails only in a broken crypto library; an
  // identity from an unset digest would be worse than stopping.
  if (EVP_Digest(publicKey.data(), publicKey.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return "kvi-" + hexEncode(std::span<const std::uint8_t>(digest, 16));
}

Result<std::string> NewNonce() {
  auto b = randomBytes(32);
  if (!b) return fail(b.error());
  return base64URLEncode(*b);
}

}  // namespace korvo::identity
