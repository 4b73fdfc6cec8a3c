// The download half of staging, shared by artifacts and the agent's own
// update: a GET whose body streams into a temporary file beside the cache
// and through SHA-256 at once, redirects held to a trust rule, and the
// file renamed into the cache only once its digest and signature are
// proven. The two users differ in texts and rules, which they pass in.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/times.h"
#include "transport/tls.h"

namespace korvo::agent {

using Digest = std::array<std::uint8_t, 32>;

inline std::string_view digestBytes(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// The SHA-256 of a file's first `limit` bytes, and how many bytes were
// read (at most `limit`).
struct FileDigest {
  Digest digest{};
  std::uint64_t size = 0;
};
Result<FileDigest> hashFile(const std::string& path, std::uint64_t limit = UINT64_MAX);

struct DownloadRules {
  std::string tempPrefix;  // the temporary file's name before its random part
  unsigned mode = 0600;    // of the cache file
  Duration timeout{};      // the whole exchange, redirects and body included
  std::shared_ptr<const transport::ClientTLS> tls;    // null: the platform's defaults
  std::function<bool(std::string_view url)> trusted;  // every redirect target
  std::uint64_t maxBytes = 0;
  // Failure texts; the status, or the received digest in hexadecimal,
  // follows the two prefixes.
  std::string untrustedRedirect, statusPrefix, tooLarge, mismatchPrefix;
  // Runs on the received digest before the file enters the cache.
  std::function<Result<void>(const Digest&)> verify;
};

// Downloads `url` into the cache directory `dir` as `cachePath`, which is
// written only when every check passed; the temporary file never stays.
Result<void> downloadToCache(const Context& ctx, const std::string& url, const Digest& expected,
                             const std::string& dir, const std::string& cachePath,
                             const DownloadRules& rules);

}  // namespace korvo::agent
