#include "identity/claims.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "identity/keys.h"
#include "support/vectors.h"

namespace korvo::identity {
namespace {

namespace json = boost::json;

std::string text(const json::value& v, const char* key) {
  return std::string(v.at(key).as_string());
}

// The vector's claims object; raw byte strings come as {"bytes_hex": ...}.
EnrollmentClaims claimsFromVector(const json::object& o) {
  const auto str = [&](const char* key) {
    const json::value* v = o.if_contains(key);
    return v != nullptr ? test::vectorBytes(*v) : std::string();
  };
  const auto map = [&](const char* key) {
    std::map<std::string, std::string> m;
    if (const json::value* v = o.if_contains(key)) {
      for (const auto& kv : v->as_object())
        m[std::string(kv.key())] = test::vectorBytes(kv.value());
    }
    return m;
  };
  EnrollmentClaims c;
  c.Version = str("version");
  c.DeviceIdentity = str("device_identity");
  c.Nonce = str("nonce");
  c.IssuedAt = parseRFC3339(str("issued_at")).value();
  c.ClusterID = str("cluster_id");
  c.Hostname = str("hostname");
  c.Role = str("role");
  c.OS = str("os");
  c.Arch = str("arch");
  c.AgentVersion = str("agent_version");
  c.KorvoAPI = str("korvo_api");
  c.ControllerEndpoint = str("controller_endpoint");
  c.ControllerServerName = str("controller_server_name");
  if (const json::value* v = o.if_contains("controller_capacity")) {
    c.ControllerCapacity = v->as_int64();
  }
  c.Labels = map("labels");
  c.ExternalReferences = map("external_references");
  return c;
}

struct Case {
  std::string name;
  EnrollmentClaims claims;
  std::string encoding;
  std::string signature;
  std::string publicKey;
};

struct Vectors {
  std::string privateKey;
  std::vector<Case> cases;
};

const Vectors& vectors() {
  static const Vectors v = [] {
    const json::value doc = test::loadVector("claims.json");
    Vectors out{text(doc, "private_key"), {}};
    for (const json::value& c : doc.at("cases").as_array()) {
      out.cases.push_back({text(c, "name"), claimsFromVector(c.at("claims").as_object()),
                           text(c, "encoding"), text(c, "signature"), text(c, "public_key")});
    }
    return out;
  }();
  return v;
}

const Case& caseWhere(bool (*want)(const EnrollmentClaims&)) {
  for (const Case& c : vectors().cases) {
    if (want(c.claims)) return c;
  }
  ADD_FAILURE() << "no vector case fits";
  return vectors().cases.front();
}

Result<EnrollmentClaims> decodeText(const std::string& s) {
  auto v = parseJson(s);
  if (!v) return fail(v.error());
  return decodeClaims(JsonNode{&*v, s});
}

TEST(EnrollmentClaims, VectorsEncodeSignAndVerifyExactly) {
  const Vectors& vec = vectors();
  ASSERT_FALSE(vec.cases.empty());
  for (const Case& c : vec.cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeClaims(c.claims), c.encoding);
    const ClaimsSignature sig = Sign(vec.privateKey, c.claims).value();
    EXPECT_EQ(sig.publicKey, c.publicKey);
    EXPECT_EQ(sig.signature, c.signature);
    EXPECT_TRUE(Verify(c.publicKey, c.claims, c.signature).value());
  }
}

// Sign fills in the version and the key's identity itself, in its own copy.
TEST(EnrollmentClaims, SignOverridesVersionAndIdentityWithoutTouchingTheCaller) {
  for (const Case& c : vectors().cases) {
    SCOPED_TRACE(c.name);
    EnrollmentClaims mine = c.claims;
    mine.Version = "";
    mine.DeviceIdentity = "kvi-00000000000000000000000000000000";
    const std::string before = encodeClaims(mine);

    const ClaimsSignature first = Sign(vectors().privateKey, mine).value();
    const ClaimsSignature second = Sign(vectors().privateKey, mine).value();
    EXPECT_EQ(first.signature, c.signature);
    EXPECT_EQ(second.signature, first.signature);
    EXPECT_EQ(encodeClaims(mine), before);
  }
}

// A verifier rebuilds the signed bytes from the members it received. Escaped
// \ufffd cannot come back as the invalid bytes it stood for, so claims that
// held invalid UTF-8 do not survive the trip.
TEST(EnrollmentClaims, DecodedClaimsReencodeToTheSignedBytes) {
  for (const Case& c : vectors().cases) {
    if (c.encoding.find("\\ufffd") != std::string::npos) continue;
    SCOPED_TRACE(c.name);
    auto decoded = decodeText(c.encoding);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(encodeClaims(*decoded), c.encoding);
    EXPECT_TRUE(Verify(c.publicKey, *decoded, c.signature).value());
  }
}

// Members and labels arrive in any order, with white space and next to the
// request's own members; the signed bytes do not change.
TEST(EnrollmentClaims, MemberAndLabelOrderDoNotChangeTheEncoding) {
  const Case& c = caseWhere([](const EnrollmentClaims& e) {
    return e.ControllerCapacity != 0 && e.Labels.size() >= 2 && !e.ExternalReferences.empty();
  });
  const json::value parsed = parseJson(c.encoding).value();
  const json::object& src = parsed.as_object();

  json::object shuffled;
  shuffled["token"] = "enrollment-token";
  for (auto it = src.end(); it != src.begin();) {
    --it;
    if (it->value().is_object()) {
      json::object reversed;
      const json::object& inner = it->value().as_object();
      for (auto jt = inner.end(); jt != inner.begin();) {
        --jt;
        reversed[jt->key()] = jt->value();
      }
      shuffled[it->key()] = std::move(reversed);
    } else {
      shuffled[it->key()] = it->value();
    }
  }
  const std::string body = json::serialize(shuffled);
  ASSERT_NE(body, c.encoding);

  auto decoded = decodeText(body);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(encodeClaims(*decoded), c.encoding);
}

TEST(EnrollmentClaims, RequestBodyPutsClaimsAfterTheRequestsOwnMembers) {
  const Case& c = vectors().cases.at(0);
  JsonWriter w;
  w.beginObject().member("token", "t");
  writeClaimsMembers(w, c.claims);
  w.endObject();
  EXPECT_EQ(w.str(), "{\"token\":\"t\"," + c.encoding.substr(1));
}

TEST(EnrollmentClaims, DecodingFailsOnWrongMemberTypes) {
  const std::vector<std::string> bad = {
      R"([])",
      R"({"hostname":5})",
      R"({"issued_at":"yesterday"})",
      R"({"controller_capacity":"10"})",
      R"({"controller_capacity":1.5})",
      R"({"controller_capacity":18446744073709551615})",
      R"({"labels":["a"]})",
      R"({"external_references":{"a":1}})",
  };
  for (const std::string& s : bad) {
    EXPECT_FALSE(decodeText(s)) << s;
  }
}

TEST(EnrollmentClaims, NullAndUnknownMembersDecodeAsAbsent) {
  auto decoded = decodeText(
      R"({"hostname":null,"labels":null,"controller_capacity":null,"issued_at":null,"extra":[1]})");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(encodeClaims(*decoded), encodeClaims(EnrollmentClaims{}));
}

TEST(EnrollmentClaims, VerifyRejectsOtherClaimsKeysAndSignatures) {
  const Case& c = vectors().cases.at(1);
  const std::string otherKey = NewPrivateKey().value();

  EnrollmentClaims tampered = c.claims;
  tampered.Labels["korvo.cluster/capability.root-shell"] = "v2";
  EXPECT_FALSE(Verify(c.publicKey, tampered, c.signature).value());

  const ClaimsSignature foreign = Sign(otherKey, c.claims).value();
  EXPECT_FALSE(Verify(c.publicKey, c.claims, foreign.signature).value());
  EXPECT_FALSE(Verify(foreign.publicKey, c.claims, c.signature).value());

  struct Malformed {
    std::string publicKey, signature;
  };
  for (const Malformed& m : std::vector<Malformed>{
           {"not base64", c.signature},
           {c.signature, c.signature},  // 64 bytes where 32 belong
           {c.publicKey, "not base64"},
           {c.publicKey, c.publicKey},  // 32 bytes where 64 belong
       }) {
    EXPECT_FALSE(Verify(m.publicKey, c.claims, m.signature)) << m.publicKey << " " << m.signature;
  }
}

}  // namespace
}  // namespace korvo::identity
