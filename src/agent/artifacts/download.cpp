/*
 * Fetches a file over HTTP into a cache directory and lets it take its final name only after its
 * digest matches. The body is streamed to a temporary file and hashed piece by piece; then the
 * file is synced, checked, given its mode and renamed. Any earlier failure leaves through
 * TempDownload, which removes the temporary file. hashFile computes the same kind of digest for a
 * file already on disk.
 */
#include "agent/artifacts/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/encoding.h"
#include "base/files.h"
#include "identity/keys.h"
#include "transport/http_client.h"

namespace korvo::agent {
namespace {

// A download in progress: its temporary file, removed on every way out
// unless it was renamed into the cache.
struct TempDownload {
  std::string path;
  int fd = -1;
  ~TempDownload() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
  // Flushed before it may be renamed into the cache.
  Result<void> close() {
    // Given up first, so that the destructor cannot close the same descriptor again, whichever way
    // this returns.
    const int f = std::exchange(fd, -1);
    if (::fsync(f) != 0) {
      // Saved because the close below may overwrite errno.
      const int err = errno;
      ::close(f);
      return fail(Error::fromErrno("sync " + path, err));
    }
    if (::close(f) != 0) return fail(Error::fromErrno("close " + path, errno));
    return {};
  }
};

}  // namespace

// Hashes at most limit bytes. With a limit of 100,000, full reads take 65,536 and then 34,464
// bytes; a longer file gives the digest of its start and a size equal to limit.
Result<FileDigest> hashFile(const std::string& path, std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  identity::Sha256 hash;
  FileDigest out;
  std::string buffer(1 << 16, '\0');
  while (out.size < limit) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - out.size));
    const ssize_t n = ::read(fd, buffer.data(), want);
    // A read interrupted by a signal has taken nothing and is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(Error::fromErrno("read " + path, err));
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    out.size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  out.digest = hash.finish();
  return out;
}

Result<void> downloadToCache(const Context& ctx, const std::string& url, const Digest& expected,
                             const std::string& dir, const std::string& cachePath,
                             const DownloadRules& rules) {
  TempDownload temp;
  auto created = realFiles().createTemp(dir, rules.tempPrefix + "*", temp.fd);
  if (!created) return fail(created.error());
  temp.path = *created;

  // Redirects are followed as far as they go, each to a trusted URL only.
  const transport::HttpClient client(
      rules.tls, rules.timeout,
      [&rules](const std::string& next, int) -> Result<bool> {
        if (!rules.trusted(next)) return fail(rules.untrustedRedirect);
        return true;
      },
      transport::ProxySettings::fromEnvironment());
  identity::Sha256 hash;
  std::uint64_t received = 0;
  // These two carry the reason out of the callbacks, whose own error texts are only placeholders;
  // they are looked at before the response's error.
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
    // received never exceeds maxBytes, so the subtraction cannot wrap, as a sum could. With
    // maxBytes 1000 and 900 received, 100 more bytes pass and 101 are refused before being
    // written.
    if (piece.size() > rules.maxBytes - received) {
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
  if (refusedStatus) return fail(rules.statusPrefix + std::to_string(*refusedStatus));
  if (tooLarge) return fail(rules.tooLarge);
  if (!response) return fail(response.error());
  if (auto closed = temp.close(); !closed) return fail(closed.error());

  const Digest got = hash.finish();
  // The digest covers the bytes as received; the file is not read back.
  if (got != expected) return fail(rules.mismatchPrefix + hexEncode(got));
  if (rules.verify) {
    if (auto verified = rules.verify(got); !verified) return fail(verified.error());
  }
  // Done before the rename, so that the file appears in the cache with its final mode.
  if (::chmod(temp.path.c_str(), rules.mode) != 0) {
    return fail(Error::fromErrno("chmod " + temp.path, errno));
  }
  if (auto renamed = realFiles().rename(temp.path, cachePath); !renamed) {
    return fail(renamed.error());
  }
  // Leaves the destructor nothing to unlink.
  temp.path.clear();
  // The file is in place; a directory that cannot be synced risks only the
  // rename after a power loss, and a lost cache entry is fetched again.
  (void)realFiles().fsyncDir(dir);
  return {};
}

}  // namespace korvo::agent
