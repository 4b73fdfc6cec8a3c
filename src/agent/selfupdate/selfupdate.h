// The agent's own update: the new control binary staged and proven (digest
// and an Ed25519 signature that is always required), run once to confirm
// its version, swapped in place of the running executable with the old one
// kept as ".previous", and finally the running process replaced by it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/artifacts/download.h"
#include "base/context.h"
#include "base/error.h"
#include "transport/tls.h"

namespace korvo::agent::selfupdate {

// Largest control binary: 2 GiB exactly is taken.
inline constexpr std::uint64_t kMaxControlBinaryBytes = 2'147'483'648;

struct StageRequest {
  std::string cacheDir;
  std::string sourceURL, digest, signature, keyID;
  std::string trustKey;  // "key-id=base64-public-key"
  std::string tlsCA, tlsServerName;
  std::uint64_t maxBytes = kMaxControlBinaryBytes;  // tests lower it
};

// The loopback test of the update's transport rule: textual, so any host
// that starts with "127." counts, as do "localhost" and "::1" (trimmed,
// any letter case).
bool isLoopbackHost(std::string_view host);
bool isTrustedUpdateURL(std::string_view url);

Result<void> verifySignature(std::string_view trustKey, std::string_view keyID,
                             std::string_view signature, const Digest& digest);
// Whether the file's content (at most 2 GiB) has the digest.
Result<bool> fileMatchesDigest(const std::string& path, const Digest& expected);
// The platform's TLS defaults, or, with a CA file or a server name, our own
// settings: TLS 1.2 at least, that name for every connection, and only the
// file's certificates as roots.
Result<std::shared_ptr<const transport::ClientTLS>> downloadTransport(
    const std::string& tlsCA, const std::string& serverName);
// The path of the verified control binary in the cache (mode 0700).
Result<std::string> Stage(const Context& ctx, const StageRequest& request);

// Runs the staged binary with "--version" and compares what it prints,
// trimmed, with the expected version, trimmed.
Result<void> validateAgentBinary(const Context& ctx, const std::string& staged,
                                 std::string_view version);

// Puts the staged binary in place of the executable at `executable` (its
// symbolic links resolved), the old one kept beside it as ".previous".
Result<std::string> Install(const std::string& staged, const std::string& executable);
Result<void> snapshotCurrentBinary(const std::string& current, const std::string& previous,
                                   unsigned mode);
Result<void> copyFile(const std::string& source, const std::string& destination, unsigned mode);

// The running executable's path, its symbolic links resolved.
Result<std::string> executablePath();
// Replaces this process's image with the executable at its path, with the
// same arguments (`argv`, the program's first argument included) and
// environment. Returns only on failure.
Error restartAgentProcess(std::span<const std::string> argv);

// "--apply-control-update TARGET -- ARGS...": copies this program over
// TARGET (the old one kept as ".previous") and starts it with ARGS. The
// process's exit status.
int applyControlUpdate(std::span<const std::string> argv);

}  // namespace korvo::agent::selfupdate
