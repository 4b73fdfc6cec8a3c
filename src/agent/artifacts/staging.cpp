/*
 * Turns a rollout payload into the path of a cached file whose digest and signature have been
 * checked. The payload is validated first, then a cache entry named after the digest is tried, and
 * only without a match does a download run, with this module's trust rule and signature check
 * passed in. Both routes end in the same signature check.
 */
#include "agent/artifacts/staging.h"

#include <unistd.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/files.h"
#include "base/hosts.h"
#include "base/strings.h"
#include "identity/keys.h"
#include "transport/url.h"

namespace korvo::agent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIncompletePayload =
    "rollout payload requires source_url and a complete SHA-256 digest";
constexpr const char* kUntrustedSource =
    "artifact source must use HTTPS; loopback or private-network HTTP is allowed";
constexpr auto kDownloadLimit = 900s;

}  // namespace

// Serves both the first URL and each redirect target, so a download cannot start on HTTPS and move
// to plain HTTP on a public host. A URL that does not parse is refused.
bool isTrustedArtifactURL(std::string_view url) {
  auto parsed = transport::parseURL(url);
  if (!parsed) return false;
  if (parsed->scheme == "https") return true;
  return parsed->scheme == "http" &&
         (isLoopbackHost(parsed->host) || isPrivateIPHost(parsed->host));
}

Result<void> verifyArtifactSignature(const Payload& payload, const Digest& digest,
                                     const Config& config) {
  const std::string signature = payload.string("signature");
  const std::string keyID = payload.string("key_id");
  // One missing field is treated like two. The setting that allows unsigned artifacts matters only
  // here: when both fields are present, the signature must verify even with it on.
  if (signature.empty() || keyID.empty()) {
    if (config.AllowUnsignedArtifacts) return {};
    return fail(
        "artifact signature and key_id are required; pass --allow-unsigned-artifacts only for "
        "local testing");
  }
  const std::string_view trust = config.ArtifactKey;
  // The setting has the form "id=base64". Splitting at the first "=" leaves the padding at the end
  // of the base64 text intact.
  const auto eq = trust.find('=');
  if (eq == std::string_view::npos || trust.substr(0, eq) != keyID) {
    return fail("artifact trust key " + quote(keyID) + " is not configured");
  }
  auto publicKey = base64Decode(trust.substr(eq + 1));
  if (!publicKey || publicKey->size() != 32)
    return fail("configured artifact public key is invalid");
  auto sig = base64Decode(signature);
  if (!sig || sig->size() != 64) return fail("artifact signature is invalid");
  // The signed message is the 32 raw digest bytes, not their hexadecimal text or the file itself.
  auto valid = identity::verifyEd25519(*publicKey, digestBytes(digest), *sig);
  if (!valid || !*valid) return fail("artifact Ed25519 signature verification failed");
  return {};
}

Result<std::string> stageVerifiedArtifact(const Context& ctx, const Payload& payload,
                                          const Config& config, std::uint64_t maxBytes) {
  std::string digestText = toLowerASCII(payload.string("digest"));
  // Lowercasing came first, so "SHA256:" is accepted too. A prefixed digest of 71 characters
  // shrinks to the 64 required below.
  if (digestText.size() > 6 && digestText.starts_with("sha256:")) digestText.erase(0, 7);
  const std::string url = payload.string("source_url");
  if (url.empty() || digestText.size() != 64) return fail(kIncompletePayload);
  auto decoded = hexDecode(digestText);
  if (!decoded) return fail(decoded.error());
  Digest expected{};
  // Fits exactly: the length check above guarantees 64 hexadecimal digits, which decode to 32
  // bytes.
  std::copy(decoded->begin(), decoded->end(), expected.begin());
  if (!isTrustedArtifactURL(url)) return fail(kUntrustedSource);

  const std::string& dir = config.ArtifactDir;
  if (auto made = realFiles().mkdirAll(dir, 0700); !made) return fail(made.error());
  // The name consists of 64 hexadecimal digits by now, so it cannot contain a path separator.
  const std::string cachePath = dir + "/" + digestText;
  // A cached file is trusted only after hashing it again: the disk may
  // have changed it since.
  if (auto cached = hashFile(cachePath)) {
    if (cached->digest == expected) {
      // The signature comes from this payload and the key from the current configuration, so an
      // earlier acceptance of the same file does not count.
      if (auto verified = verifyArtifactSignature(payload, expected, config); !verified) {
        return fail(verified.error());
      }
      return cachePath;
    }
    ::unlink(cachePath.c_str());
  }

  DownloadRules rules;
  rules.tempPrefix = ".download-";
  rules.mode = 0600;
  rules.timeout = kDownloadLimit;
  rules.trusted = isTrustedArtifactURL;
  rules.maxBytes = maxBytes;
  rules.untrustedRedirect = "artifact redirect left trusted transport";
  rules.statusPrefix = "artifact download returned ";
  rules.tooLarge = "artifact exceeds 2 GiB limit";
  rules.mismatchPrefix = "artifact digest mismatch: got sha256:";
  rules.verify = [&](const Digest& got) { return verifyArtifactSignature(payload, got, config); };
  if (auto downloaded = downloadToCache(ctx, url, expected, dir, cachePath, rules); !downloaded) {
    return fail(downloaded.error());
  }
  return cachePath;
}

}  // namespace korvo::agent
