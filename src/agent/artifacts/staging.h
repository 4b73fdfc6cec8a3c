// Artifact staging: what the Manager points the agent to is downloaded
// over a trusted transport into a content-addressed cache, its bytes are
// proven to have the SHA-256 digest named in the command, and an Ed25519
// signature from the configured trust key is proven to cover that digest.
// Only the path of a verified cache file leaves here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/artifacts/download.h"
#include "agent/commands/payload.h"
#include "agent/config.h"
#include "base/context.h"
#include "base/error.h"

namespace korvo::agent {

// Largest artifact: 2 GiB exactly is taken, one byte more is not.
inline constexpr std::uint64_t kMaxArtifactBytes = 2'147'483'648;

// A download URL the agent trusts: https, or http to a loopback or
// private address.
bool isTrustedArtifactURL(std::string_view url);

// The payload's `signature` and `key_id` checked against the configured
// trust key over the 32 digest bytes.
Result<void> verifyArtifactSignature(const Payload& payload, const Digest& digest,
                                     const Config& config);

// The path of the verified cache file for the payload's `source_url`,
// `digest`, `signature` and `key_id`. `maxBytes` is for tests.
Result<std::string> stageVerifiedArtifact(const Context& ctx, const Payload& payload,
                                          const Config& config,
                                          std::uint64_t maxBytes = kMaxArtifactBytes);

}  // namespace korvo::agent
