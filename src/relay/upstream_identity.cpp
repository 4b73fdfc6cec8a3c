#include "relay/upstream_identity.h"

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
    return transport::ClientCertificateLoader(
        [certPath, keyPath] { return loadStatic(certPath, keyPath); });
  }
  if (haveState) {
    return transport::ClientCertificateLoader([agentState] { return loadFromAgentState(agentState); });
  }
  if (requireUpstreamMTLS) {
    return fail("--require-upstream-mtls requires static client TLS files or --upstream-agent-state");
  }
  return transport::ClientCertificateLoader();
}

}  // namespace korvo::relay
