#include "agent/artifacts/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/encoding.h"
#include "base/files.h"
#include "base/hosts.h"
#include "base/strings.h"
#include "identity/keys.h"
#include "transport/http_client.h"
#include "transport/url.h"

namespace korvo::agent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIncompletePayload =
    "rollout payload requires source_url and a complete SHA-256 digest";
constexpr const char* kUntrustedSource =
    "artifact source must use HTTPS; loopback or private-network HTTP is allowed";
constexpr const char* kUntrustedRedirect = "artifact redirect left trusted transport";
constexpr auto kDownloadLimit = 900s;

// The SHA-256 of a whole file, read in pieces.
Result<Digest> hashFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  identity::Sha256 hash;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(Error::fromErrno("read " + path, err));
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hash.finish();
}

std::string_view asText(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// A download in progress: its temporary file, removed on every way out
// unless it was renamed into the cache.
struct TempDownload {
  std::string path;
  int fd = -1;
  ~TempDownload() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
  Result<void> close() {
    const int f = std::exchange(fd, -1);
    if (::fsync(f) != 0) {
      const int err = errno;
      ::close(f);
      return fail(Error::fromErrno("sync " + path, err));
    }
    if (::close(f) != 0) return fail(Error::fromErrno("close " + path, errno));
    return {};
  }
};

}  // namespace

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
  if (signature.empty() || keyID.empty()) {
    if (config.AllowUnsignedArtifacts) return {};
    return fail(
        "artifact signature and key_id are required; pass --allow-unsigned-artifacts only for "
        "local testing");
  }
  const std::string_view trust = config.ArtifactKey;
  const auto eq = trust.find('=');
  if (eq == std::string_view::npos || trust.substr(0, eq) != keyID) {
    return fail("artifact trust key " + quote(keyID) + " is not configured");
  }
  auto publicKey = base64Decode(trust.substr(eq + 1));
  if (!publicKey || publicKey->size() != 32)
    return fail("configured artifact public key is invalid");
  auto sig = base64Decode(signature);
  if (!sig || sig->size() != 64) return fail("artifact signature is invalid");
  auto valid = identity::verifyEd25519(*publicKey, asText(digest), *sig);
  if (!valid || !*valid) return fail("artifact Ed25519 signature verification failed");
  return {};
}

Result<std::string> stageVerifiedArtifact(const Context& ctx, const Payload& payload,
                                          const Config& config, std::uint64_t maxBytes) {
  std::string digestText = toLowerASCII(payload.string("digest"));
  if (digestText.size() > 6 && digestText.starts_with("sha256:")) digestText.erase(0, 7);
  const std::string url = payload.string("source_url");
  if (url.empty() || digestText.size() != 64) return fail(kIncompletePayload);
  auto decoded = hexDecode(digestText);
  if (!decoded) return fail(decoded.error());
  Digest expected{};
  std::copy(decoded->begin(), decoded->end(), expected.begin());
  if (!isTrustedArtifactURL(url)) return fail(kUntrustedSource);

  const std::string& dir = config.ArtifactDir;
  if (auto made = realFiles().mkdirAll(dir, 0700); !made) return fail(made.error());
  const std::string cachePath = dir + "/" + digestText;
  // A cached file is trusted only after hashing it again: the disk may
  // have changed it since.
  if (auto cached = hashFile(cachePath)) {
    if (*cached == expected) {
      if (auto verified = verifyArtifactSignature(payload, expected, config); !verified) {
        return fail(verified.error());
      }
      return cachePath;
    }
    ::unlink(cachePath.c_str());
  }

  TempDownload temp;
  auto created = realFiles().createTemp(dir, ".download-*", temp.fd);
  if (!created) return fail(created.error());
  temp.path = *created;

  // Redirects are followed as far as they go, each to a trusted URL only.
  const transport::HttpClient client(
      nullptr, kDownloadLimit,
      [](const std::string& next, int) -> Result<bool> {
        if (!isTrustedArtifactURL(next)) return fail(kUntrustedRedirect);
        return true;
      },
      transport::ProxySettings::fromEnvironment());
  identity::Sha256 hash;
  std::uint64_t received = 0;
  std::optional<int> refusedStatus;
  bool tooLarge = false;
  transport::BodySink sink;
  sink.onHeader = [&](const transport::HttpResponse& head) -> net::Task<Result<void>> {
    if (head.status < 200 || head.status > 299) {
      refusedStatus = head.status;
      co_return fail("download refused");
    }
    co_return Result<void>{};
  };
  sink.onData = [&](std::string_view piece) -> net::Task<Result<void>> {
    if (piece.size() > maxBytes - received) {
      tooLarge = true;
      co_return fail("download too large");
    }
    received += piece.size();
    hash.update(piece);
    co_return writeAll(temp.fd, piece, "write " + temp.path);
  };
  transport::HttpRequest request;
  request.url = url;
  auto response = client.sendBlocking(ctx, std::move(request), 0, &sink);
  if (refusedStatus) return fail("artifact download returned " + std::to_string(*refusedStatus));
  if (tooLarge) return fail("artifact exceeds 2 GiB limit");
  if (!response) return fail(response.error());
  if (auto closed = temp.close(); !closed) return fail(closed.error());

  const Digest got = hash.finish();
  if (got != expected) return fail("artifact digest mismatch: got sha256:" + hexEncode(got));
  if (auto verified = verifyArtifactSignature(payload, got, config); !verified) {
    return fail(verified.error());
  }
  if (::chmod(temp.path.c_str(), 0600) != 0) {
    return fail(Error::fromErrno("chmod " + temp.path, errno));
  }
  if (auto renamed = realFiles().rename(temp.path, cachePath); !renamed) {
    return fail(renamed.error());
  }
  temp.path.clear();
  (void)realFiles().fsyncDir(dir);
  return cachePath;
}

}  // namespace korvo::agent
