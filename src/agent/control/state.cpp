#include "agent/control/state.h"

#include <cstdio>

#include "base/strings.h"
#include "identity/certificate.h"
#include "identity/keys.h"

namespace korvo::agent {

Result<AgentState> loadState(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto state = protocol::decodeAgentState(*text);
  if (!state) return fail(state.error().wrap("decode Agent state " + path));
  return state;
}

Result<void> saveState(const std::string& path, const AgentState& state, FileLayer& files) {
  return writeFileAtomic(path, protocol::encodeAgentState(state), baseName(path) + ".tmp", files);
}

Result<void> saveAgentJSONFile(const std::string& path, std::string_view json,
                               const std::string& pattern, FileLayer& files) {
  if (isSpaceText(path)) return fail("Agent state path is required");
  return writeFileAtomic(path, json, pattern, files);
}

Result<void> isolateAgentStateFile(const std::string& path, std::string_view description,
                                   const Time& now) {
  const std::string target = path + ".orphaned-" + formatCompactNanos(now);
  if (std::rename(path.c_str(), target.c_str()) != 0) {
    return fail(Error::fromErrno("rename " + path + " " + target, errno)
                    .wrap("isolate Agent " + std::string(description) +
                          " for another control identity"));
  }
  return {};
}

Result<AgentState> ensureDeviceIdentity(AgentState state) {
  if (state.DevicePrivateKey.empty()) {
    auto key = identity::NewPrivateKey();
    if (!key) return fail(key.error());
    state.DevicePrivateKey = *key;
  }
  auto pub = identity::PublicKey(state.DevicePrivateKey);
  if (!pub) return fail(pub.error());
  if (!state.DeviceIdentity.empty() && state.DeviceIdentity != pub->deviceIdentity) {
    return fail("persisted device identity does not match private key");
  }
  state.DeviceIdentity = pub->deviceIdentity;
  return state;
}

bool deviceCertificateNeedsRenewal(bool requireMTLS, const Time& now, const AgentState& state) {
  if (state.DeviceCertificate.empty()) return requireMTLS;
  Time expiry = state.DeviceCertificateExpiresAt;
  if (expiry.isZero()) {
    auto parsed = identity::DeviceCertificateExpiry(state.DeviceCertificate);
    if (!parsed) return true;
    expiry = *parsed;
  }
  return !(expiry > now.add(std::chrono::hours(6)));
}

}  // namespace korvo::agent
