#include "identity/keys.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "identity/certificate.h"
#include "identity/claims.h"
#include "support/vectors.h"

namespace korvo::identity {
namespace {

namespace json = boost::json;

std::string text(const json::value& v, const char* key) {
  return std::string(v.at(key).as_string());
}

bool isLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(DeviceKeys, VectorKeysEncodeAndDeriveExactly) {
  const json::value vec = test::loadVector("identity.json");
  for (const json::value& k : vec.at("keys").as_array()) {
    const std::string privateKey = text(k, "private_key");
    SCOPED_TRACE(privateKey);
    const Bytes seed = test::unhex(text(k, "seed_hex"));
    ASSERT_EQ(seed.size(), 32u);
    EXPECT_EQ(privateKeyFromSeed(std::span<const std::uint8_t, 32>(seed.data(), 32)).value(),
              privateKey);

    const DevicePublicKey pub = PublicKey(privateKey).value();
    EXPECT_EQ(pub.publicKey, text(k, "public_key"));
    EXPECT_EQ(pub.deviceIdentity, text(k, "device_identity"));

    const Bytes raw = base64Decode(pub.publicKey).value();
    ASSERT_EQ(raw.size(), 32u);
    EXPECT_EQ(DeviceIdentity(std::span<const std::uint8_t, 32>(raw.data(), 32)),
              text(k, "device_identity"));
  }
}

TEST(DeviceKeys, StoredKeyWithSurroundingWhiteSpaceIsAccepted) {
  const json::value vec = test::loadVector("identity.json");
  for (const json::value& v : vec.at("accepted_variants").as_array()) {
    SCOPED_TRACE(text(v, "why"));
    auto pub = PublicKey(text(v, "input"));
    ASSERT_TRUE(pub) << pub.error().message();
    EXPECT_EQ(pub->deviceIdentity, text(v, "device_identity"));
  }
}

// Every operation that takes the stored key decodes it the same way.
TEST(DeviceKeys, MalformedKeysAreRejectedByEveryOperation) {
  const json::value vec = test::loadVector("identity.json");
  for (const json::value& v : vec.at("rejected").as_array()) {
    SCOPED_TRACE(text(v, "why"));
    const std::string input = text(v, "input");
    const std::string want = text(v, "error");

    auto pub = PublicKey(input);
    ASSERT_FALSE(pub);
    EXPECT_EQ(pub.error().message(), want);
    auto sig = Sign(input, EnrollmentClaims{});
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().message(), want);
    auto cert = DeviceTLSCertificate("", input);
    ASSERT_FALSE(cert);
    EXPECT_EQ(cert.error().message(), want);
  }
}

TEST(DeviceKeys, NewKeysAreDistinctAndWellFormed) {
  const std::string a = NewPrivateKey().value();
  const std::string b = NewPrivateKey().value();
  EXPECT_NE(a, b);
  for (const std::string& key : {a, b}) {
    EXPECT_EQ(key.size(), 88u);
    const DevicePublicKey pub = PublicKey(key).value();
    EXPECT_EQ(pub.publicKey.size(), 44u);
    EXPECT_EQ(pub.deviceIdentity.size(), 36u);
    EXPECT_TRUE(pub.deviceIdentity.starts_with("kvi-"));
    EXPECT_TRUE(isLowerHex(pub.deviceIdentity.substr(4))) << pub.deviceIdentity;
    EXPECT_EQ(PublicKey(key).value().deviceIdentity, pub.deviceIdentity);
    // The stored public half really is the seed's.
    const Bytes raw = base64Decode(key).value();
    EXPECT_EQ(privateKeyFromSeed(std::span<const std::uint8_t, 32>(raw.data(), 32)).value(), key);
  }
}

TEST(Nonce, IsFreshUrlSafeBase64OfThirtyTwoBytes) {
  const std::string a = NewNonce().value();
  const std::string b = NewNonce().value();
  EXPECT_NE(a, b);
  for (const std::string& n : {a, b}) {
    EXPECT_EQ(n.size(), 43u);
    EXPECT_EQ(
        n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << n;
    EXPECT_EQ(base64URLDecode(n).value().size(), 32u);
  }
}

}  // namespace
}  // namespace korvo::identity
