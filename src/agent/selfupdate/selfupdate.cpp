#include "agent/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/hosts.h"
#include "base/process.h"
#include "base/strings.h"
#include "identity/keys.h"
#include "transport/url.h"

extern char** environ;

namespace korvo::agent::selfupdate {
namespace {

using namespace std::chrono_literals;

constexpr auto kDownloadLimit = 1800s;
constexpr int kApplyAttempts = 120;
constexpr auto kApplyPause = 250ms;

std::string previousOf(const std::string& path) { return path + ".previous"; }

}  // namespace

bool isLoopbackHost(std::string_view host) {
  const std::string h = toLowerASCII(trimSpace(host));
  return h == "localhost" || h == "127.0.0.1" || h == "::1" || h.starts_with("127.");
}

bool isTrustedUpdateURL(std::string_view url) {
  auto parsed = transport::parseURL(url);
  if (!parsed) return false;
  if (parsed->scheme == "https") return true;
  return parsed->scheme == "http" &&
         (isLoopbackHost(parsed->host) || korvo::isPrivateIPHost(parsed->host));
}

Result<void> verifySignature(std::string_view trustKey, std::string_view keyID,
                             std::string_view signature, const Digest& digest) {
  const std::string_view trust = trimSpace(trustKey);
  const auto eq = trust.find('=');
  if (eq == std::string_view::npos || trimSpace(trust.substr(0, eq)) != trimSpace(keyID)) {
    return fail("control update trust key " + quote(keyID) + " is not configured");
  }
  auto publicKey = base64Decode(trust.substr(eq + 1));
  if (!publicKey || publicKey->size() != 32) {
    return fail("configured control update public key is invalid");
  }
  auto sig = base64Decode(trimSpace(signature));
  if (!sig || sig->size() != 64) return fail("control update signature is invalid");
  auto valid = identity::verifyEd25519(*publicKey, digestBytes(digest), *sig);
  if (!valid || !*valid) return fail("control update Ed25519 signature verification failed");
  return {};
}

Result<bool> fileMatchesDigest(const std::string& path, const Digest& expected) {
  auto hashed = hashFile(path, kMaxControlBinaryBytes + 1);
  if (!hashed) return fail(hashed.error());
  return hashed->size <= kMaxControlBinaryBytes && hashed->digest == expected;
}

Result<std::shared_ptr<const transport::ClientTLS>> downloadTransport(
    const std::string& tlsCA, const std::string& serverName) {
  const bool withCA = !trimSpace(tlsCA).empty();
  if (!withCA && trimSpace(serverName).empty()) {
    return std::shared_ptr<const transport::ClientTLS>();
  }
  if (withCA) {
    if (auto pem = readFile(tlsCA); !pem) {
      return fail(pem.error().wrap("read control update TLS CA"));
    }
  }
  auto tls = transport::ClientTLS::create(tlsCA, serverName, nullptr, /*bundleOnly=*/true);
  if (!tls) {
    if (isError(tls.error(), transport::kNoCACertificate)) {
      return fail("control update TLS CA file does not contain a PEM certificate");
    }
    return fail(tls.error());
  }
  return std::shared_ptr<const transport::ClientTLS>(*tls);
}

Result<std::string> Stage(const Context& ctx, const StageRequest& request) {
  const std::string url(trimSpace(request.sourceURL));
  std::string digestText = toLowerASCII(trimSpace(request.digest));
  if (digestText.size() > 6 && digestText.starts_with("sha256:")) digestText.erase(0, 7);
  if (url.empty() || digestText.size() != 64) {
    return fail("control update requires source_url and a complete SHA-256 digest");
  }
  auto decoded = hexDecode(digestText);
  if (!decoded) return fail("control update digest is invalid");
  Digest expected{};
  std::copy(decoded->begin(), decoded->end(), expected.begin());
  if (!isTrustedUpdateURL(url)) {
    return fail(
        "control update source must use HTTPS; loopback or private-network HTTP is allowed");
  }
  if (trimSpace(request.signature).empty() || trimSpace(request.keyID).empty()) {
    return fail("control update signature and key_id are required");
  }
  // Checked before anything is looked up or fetched.
  if (auto verified = verifySignature(request.trustKey, request.keyID, request.signature, expected);
      !verified) {
    return fail(verified.error());
  }
  if (auto made = realFiles().mkdirAll(request.cacheDir, 0700); !made) return fail(made.error());
  const std::string cachePath = request.cacheDir + "/" + digestText;
  if (auto matches = fileMatchesDigest(cachePath, expected)) {
    if (*matches) {
      // Artifact staging shares the cache and keeps its files at 0600: a
      // binary that "korvo.install" cached first must become executable,
      // or it could never be run to check its version.
      if (::chmod(cachePath.c_str(), 0700) != 0) {
        return fail(Error::fromErrno("chmod " + cachePath, errno));
      }
      return cachePath;
    }
    ::unlink(cachePath.c_str());
  }
  auto tls = downloadTransport(request.tlsCA, request.tlsServerName);
  if (!tls) return fail(tls.error());

  DownloadRules rules;
  rules.tempPrefix = ".control-update-";
  rules.mode = 0700;
  rules.timeout = kDownloadLimit;
  rules.tls = *tls;
  rules.trusted = isTrustedUpdateURL;
  rules.maxBytes = request.maxBytes;
  rules.untrustedRedirect = "control update redirect left trusted transport";
  rules.statusPrefix = "control update download returned ";
  rules.tooLarge = "control update artifact exceeds 2 GiB";
  rules.mismatchPrefix = "control update digest mismatch: got sha256:";
  if (auto downloaded = downloadToCache(ctx, url, expected, request.cacheDir, cachePath, rules);
      !downloaded) {
    return fail(downloaded.error());
  }
  return cachePath;
}

Result<void> validateAgentBinary(const Context& ctx, const std::string& staged,
                                 std::string_view version) {
  ProcessSpec spec;
  spec.program = staged;
  spec.args = {"--version"};
  spec.maxOutput = 64 * 1024;
  auto ran = runProcess(ctx, spec);
  if (!ran) return fail(ran.error().wrap("validate upgraded Agent binary"));
  if (auto failed = ran->waitError()) return fail(failed->wrap("validate upgraded Agent binary"));
  if (trimSpace(ran->output) != trimSpace(version)) {
    return fail("upgraded Agent version output does not match " + quote(version));
  }
  return {};
}

Result<void> copyFile(const std::string& source, const std::string& destination, unsigned mode) {
  return copyFileSynced(source, destination, O_TRUNC, mode, false);
}

Result<void> snapshotCurrentBinary(const std::string& current, const std::string& previous,
                                   unsigned mode) {
  int linked = 0;
  do {
    linked = ::link(current.c_str(), previous.c_str());
  } while (linked != 0 && errno == EINTR);
  if (linked == 0) return {};
  // A file system without hard links gets a copy.
  return copyFileSynced(current, previous, O_EXCL, mode, true);
}

Result<std::string> Install(const std::string& staged, const std::string& executable) {
  char resolved[PATH_MAX];
  const std::string target =
      ::realpath(executable.c_str(), resolved) != nullptr ? std::string(resolved) : executable;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail(Error::fromErrno("stat " + target, errno));
  const unsigned mode = st.st_mode & 0777;
  const std::string dir = dirName(target);

  struct Temp {
    std::string path;
    ~Temp() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } temp;
  int fd = -1;
  auto created = realFiles().createTemp(dir, ".korvo-control-update-*", fd);
  if (!created) return fail(created.error());
  ::close(fd);
  temp.path = *created;
  if (auto copied = copyFileSynced(staged, temp.path, O_TRUNC, mode, false); !copied) {
    return fail(copied.error());
  }
  // The umask may have taken bits the running binary has.
  if (::chmod(temp.path.c_str(), mode) != 0) {
    return fail(Error::fromErrno("chmod " + temp.path, errno));
  }

  const std::string previous = previousOf(target);
  ::unlink(previous.c_str());
  if (auto kept = snapshotCurrentBinary(target, previous, mode); !kept) {
    return fail(kept.error().wrap("preserve previous control binary"));
  }
  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(previous.c_str());
    return fail(Error::fromErrno("rename " + temp.path + " " + target, err)
                    .wrap("activate control binary"));
  }
  temp.path.clear();
  // The new binary is in place and runs from here on; a directory that
  // cannot be synced risks only the rename after a power loss.
  (void)realFiles().fsyncDir(dir);
  return "control binary replaced at " + target + "; previous binary kept at " + previous;
}

Result<std::string> executablePath() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  if (n < 0) return fail(Error::fromErrno("readlink /proc/self/exe", errno));
  std::string exe(path, static_cast<std::size_t>(n));
  // Once an update has renamed the new binary over ours, the kernel names
  // the file we run from "PATH (deleted)"; the path is what counts.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  char resolved[PATH_MAX];
  if (::realpath(exe.c_str(), resolved) != nullptr) return std::string(resolved);
  return exe;
}

Error restartAgentProcess(std::span<const std::string> argv) {
  auto path = executablePath();
  if (!path) return path.error();
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The new image inherits this thread's signal mask; it starts as a fresh
  // agent would, with nothing blocked.
  sigset_t none, saved;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &saved);
  // Not a child: the agent goes on as itself, its enrollment token kept.
  ::execve(path->c_str(), args.data(), environ);
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return Error::fromErrno("exec " + *path, err);
}

int applyControlUpdate(std::span<const std::string> argv) {
  if (argv.size() < 4 || argv[1] != "--apply-control-update" || argv[2].empty() ||
      argv[3] != "--") {
    return 2;
  }
  const std::string& source = argv[0];
  const std::string& target = argv[2];
  const std::string previous = previousOf(target);
  for (int attempt = 0; attempt < kApplyAttempts; ++attempt) {
    std::this_thread::sleep_for(kApplyPause);
    ::unlink(previous.c_str());
    if (::rename(target.c_str(), previous.c_str()) != 0) continue;
    if (!copyFile(source, target, 0700)) {
      ::rename(previous.c_str(), target.c_str());
      continue;
    }
    SpawnSpec spec;
    spec.path = target;
    spec.argv.push_back(target);
    spec.argv.insert(spec.argv.end(), argv.begin() + 4, argv.end());
    spec.placement = ProcessPlacement::NewSession;
    // The restarted agent re-enrolls with the token if its credential is
    // ever refused.
    spec.passEnrollmentToken = true;
    if (!spawnChild(spec)) {
      ::rename(previous.c_str(), target.c_str());
      return 1;
    }
    return 0;
  }
  return 1;
}

}  // namespace korvo::agent::selfupdate
