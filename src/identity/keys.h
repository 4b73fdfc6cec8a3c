// Device keys and the identity derived from them. A device private key is
// kept as text: standard base64 of the 64-byte Ed25519 form (the 32-byte
// seed followed by the 32-byte public key).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo::identity {

inline constexpr std::string_view kInvalidPrivateKey = "invalid Ed25519 device private key";

using PrivateKeyBytes = std::array<std::uint8_t, 64>;

// Trimmed and base64-decoded; anything but exactly 64 bytes is
// kInvalidPrivateKey. The public half is taken as stored, never checked
// against the seed.
Result<PrivateKeyBytes> decodePrivateKey(std::string_view encoded);

// A fresh key pair from the system's random source.
Result<std::string> NewPrivateKey();
// The encoded key whose seed is `seed`; NewPrivateKey with a chosen seed.
Result<std::string> privateKeyFromSeed(std::span<const std::uint8_t, 32> seed);

struct DevicePublicKey {
  std::string publicKey;       // base64 of the 32 public-key bytes
  std::string deviceIdentity;  // "kvi-" + 32 hex digits
};
Result<DevicePublicKey> PublicKey(std::string_view encodedPrivateKey);

// "kvi-" and the first 16 bytes of SHA-256(publicKey) in lower-case hex.
std::string DeviceIdentity(std::span<const std::uint8_t, 32> publicKey);

// 32 random bytes in URL-safe base64 without padding (43 characters).
Result<std::string> NewNonce();

// Pure Ed25519 (RFC 8032: no pre-hashing, no context). The signature of
// `message` by the encoded private key's seed (the stored public half is
// not used).
Result<std::array<std::uint8_t, 64>> signEd25519(std::string_view encodedPrivateKey,
                                                 std::string_view message);
// Whether `signature` is valid for `message` under the 32-byte public key;
// an error only for a key OpenSSL cannot take.
Result<bool> verifyEd25519(std::span<const std::uint8_t> publicKey, std::string_view message,
                           std::span<const std::uint8_t> signature);

// SHA-256 of a stream of bytes, fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::array<std::uint8_t, 32> finish();
  // The digest of data held whole.
  static std::array<std::uint8_t, 32> of(std::string_view data);

 private:
  struct State;
  State* state_;
};

}  // namespace korvo::identity
