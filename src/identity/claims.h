// Enrollment claims: the statement an enrolling agent signs with its device
// key, the exact bytes that are signed, and the verifier's side of it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_record.h"
#include "base/json_writer.h"
#include "base/times.h"

namespace korvo::identity {

inline constexpr std::string_view kEnrollmentClaimsVersion = "korvo-cluster-enrollment-v1";

// Members in the order they are encoded and signed.
struct EnrollmentClaims {
  std::string Version;
  std::string DeviceIdentity;
  std::string Nonce;
  Time IssuedAt;
  std::string ClusterID;
  std::string Hostname;
  std::string Role;
  std::string OS;
  std::string Arch;
  std::string AgentVersion;
  std::string KorvoAPI;
  std::string ControllerEndpoint;                         // omitted when empty
  std::string ControllerServerName;                       // omitted when empty
  std::int64_t ControllerCapacity = 0;                    // omitted when zero
  std::map<std::string, std::string> Labels;              // omitted when empty
  std::map<std::string, std::string> ExternalReferences;  // omitted when empty
};

}  // namespace korvo::identity

namespace korvo {

template <>
struct RecordTraits<identity::EnrollmentClaims> {
  using R = identity::EnrollmentClaims;
  static constexpr std::string_view kName = "enrollment_claims";
  static constexpr auto kMembers = std::make_tuple(
      member("version", &R::Version),
      member("device_identity", &R::DeviceIdentity),
      member("nonce", &R::Nonce),
      member("issued_at", &R::IssuedAt),
      member("cluster_id", &R::ClusterID),
      member("hostname", &R::Hostname),
      member("role", &R::Role),
      member("os", &R::OS),
      member("arch", &R::Arch),
      member("agent_version", &R::AgentVersion),
      member("korvo_api", &R::KorvoAPI),
      member("controller_endpoint", &R::ControllerEndpoint, kOmitEmpty),
      member("controller_server_name", &R::ControllerServerName, kOmitEmpty),
      member("controller_capacity", &R::ControllerCapacity, kOmitEmpty),
      member("labels", &R::Labels, kOmitEmpty),
      member("external_references", &R::ExternalReferences, kOmitEmpty));
};

}  // namespace korvo

namespace korvo::identity {

// The claims' members, in signing order, into an object the caller has
// opened; the enrollment request puts its own members before them.
inline void writeClaimsMembers(JsonWriter& w, const EnrollmentClaims& claims) {
  encodeMembers(w, claims);
}
// The compact JSON object that is signed, byte for byte.
std::string encodeClaims(const EnrollmentClaims& claims);
// The claims members of a received object (other members are ignored);
// a member of the wrong JSON type fails the whole object.
Result<EnrollmentClaims> decodeClaims(const JsonNode& node);

struct ClaimsSignature {
  std::string publicKey;  // base64, 44 characters
  std::string signature;  // base64 of the 64-byte Ed25519 signature
};
// Signs a copy of `claims` whose Version and DeviceIdentity are set from
// this system and the key; a caller that sends the claims must put the same
// two values into its own record.
Result<ClaimsSignature> Sign(std::string_view encodedPrivateKey, const EnrollmentClaims& claims);

// Whether `signature` is the key's signature over the claims exactly as
// given. Texts that are not a base64 public key or signature of the right
// size are errors rather than a mere false.
Result<bool> Verify(std::string_view publicKey, const EnrollmentClaims& claims,
                    std::string_view signature);

}  // namespace korvo::identity
