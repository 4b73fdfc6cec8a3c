#include "relay/upstream_identity.h"

#include <sys/stat.h>

#include <array>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "identity/certificate.h"

namespace korvo::relay {
namespace {

using Loaded = Result<std::optional<identity::DeviceCertificate>>;

Loaded loadStatic(const std::string& certPath, const std::string& keyPath) {
  auto cert = readFile(certPath);
  if (!cert) return fail(cert.error());
  auto key = readFile(keyPath);
  if (!key) return fail(key.error());
  auto pair = identity::X509KeyPair(*cert, *key);
  if (!pair) return fail(pair.error());
  return std::optional(std::move(*pair));
}

Loaded loadFromAgentState(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error().wrap("read controller-agent state"));
  auto doc = parseJson(*text);
  std::string key, certificate;
  if (doc) {
    JsonObjectReader r(JsonNode{&*doc, *text}, "agentState");
    r.text("device_private_key", key);
    r.text("device_certificate", certificate);
    if (auto ok = r.finish(); !ok) doc = fail(ok.error());
  }
  if (!doc) return fail(doc.error().wrap("decode controller-agent state"));
  if (key.empty() || certificate.empty()) {
    return fail("controller-agent has not enrolled an mTLS certificate yet");
  }
  auto pair = identity::DeviceTLSCertificate(certificate, key);
  if (!pair) return fail(pair.error());
  return std::optional(std::move(*pair));
}

// What tells a file's contents apart without reading them: replacing the
// file (a new inode) or writing it (size, modification time) changes it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identify(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The files are still read at every handshake that asks, as far as their
// identity: a certificate decoded from files whose identity has not
// changed since is handed out again, so that a handshake costs a stat of
// each file instead of a decode and a key check. A failure is not kept.
template <std::size_t N>
class DecodedOnce {
 public:
  DecodedOnce(std::array<std::string, N> paths, std::function<Loaded()> load)
      : paths_(std::move(paths)), load_(std::move(load)) {}

  Loaded operator()() {
    std::array<std::optional<FileIdentity>, N> now;
    bool known = true;
    for (std::size_t i = 0; i < N; ++i) {
      now[i] = identify(paths_[i]);
      known = known && now[i].has_value();
    }
    {
      std::lock_guard lock(mu_);
      if (known && decoded_ && now == seen_) return *decoded_;
    }
    // Identified before reading: a file changed meanwhile is read again
    // at the next handshake.
    auto loaded = load_();
    std::lock_guard lock(mu_);
    if (loaded && known) {
      seen_ = now;
      decoded_ = *loaded;
    } else {
      decoded_.reset();
    }
    return loaded;
  }

 private:
  const std::array<std::string, N> paths_;
  const std::function<Loaded()> load_;
  std::mutex mu_;
  std::array<std::optional<FileIdentity>, N> seen_;
  std::optional<std::optional<identity::DeviceCertificate>> decoded_;
};

}  // namespace

Result<transport::ClientCertificateLoader> upstreamCertificateLoader(const std::string& certPath,
                                                                     const std::string& keyPath,
                                                                     const std::string& agentState,
                                                                     bool requireUpstreamMTLS) {
  const bool haveCert = !isSpaceText(certPath);
  const bool haveKey = !isSpaceText(keyPath);
  const bool haveState = !isSpaceText(agentState);
  if (haveCert || haveKey) {
    if (haveState) return fail("use either static upstream TLS files or --upstream-agent-state, not both");
    if (!haveCert || !haveKey) {
      return fail("both --upstream-tls-cert and --upstream-tls-key are required together");
    }
    auto once = std::make_shared<DecodedOnce<2>>(
        std::array<std::string, 2>{certPath, keyPath},
        [certPath, keyPath] { return loadStatic(certPath, keyPath); });
    return transport::ClientCertificateLoader([once] { return (*once)(); });
  }
  if (haveState) {
    auto once = std::make_shared<DecodedOnce<1>>(
        std::array<std::string, 1>{agentState},
        [agentState] { return loadFromAgentState(agentState); });
    return transport::ClientCertificateLoader([once] { return (*once)(); });
  }
  if (requireUpstreamMTLS) {
    return fail("--require-upstream-mtls requires static client TLS files or --upstream-agent-state");
  }
  return transport::ClientCertificateLoader();
}

}  // namespace korvo::relay
