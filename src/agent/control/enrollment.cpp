#include "agent/control/enrollment.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "base/json_writer.h"
#include "base/logger.h"
#include "base/strings.h"
#include "identity/certificate.h"
#include "identity/claims.h"
#include "identity/keys.h"
#include "protocol/messages.h"

namespace korvo::agent {
namespace {

constexpr std::size_t kEnrollBodyLimit = 1 << 20;

std::string cleanURL(std::string_view url) {
  return std::string(trimRightAll(trimSpace(url), '/'));
}

identity::EnrollmentClaims buildClaims(const Config& config, const AgentState& state,
                                       const std::string& nonce, const Time& now) {
  identity::EnrollmentClaims c;
  c.Version = std::string(identity::kEnrollmentClaimsVersion);
  c.DeviceIdentity = state.DeviceIdentity;
  c.Nonce = nonce;
  c.IssuedAt = now;
  c.ClusterID = config.ClusterID;
  c.Hostname = config.Hostname;
  c.Role = config.Role;
  c.OS = "linux";
  c.Arch = "amd64";
  c.AgentVersion = std::string(kAgentVersion);
  c.KorvoAPI = config.KorvoAPI;
  if (config.Role == "controller") {
    c.ControllerEndpoint = cleanURL(config.ControllerEndpoint);
    c.ControllerServerName = std::string(trimSpace(config.ControllerTLSServerName));
    c.ControllerCapacity = config.ControllerCapacity;
  }
  c.Labels = protocol::capabilityMap(config.Role, config.DockerProvisioner);
  c.Labels["managed_by"] = "korvo-agent";
  if (!config.DeploymentID.empty()) {
    c.ExternalReferences[config.Role == "controller" ? "korvo_cluster_controller_deployment_id"
                                                     : "korvo_cluster_deployment_id"] =
        config.DeploymentID;
  }
  return c;
}

}  // namespace

ControlEndpoint bootstrapControlEndpoint(const Config& config) {
  return ControlEndpoint{"", cleanURL(config.Manager), std::string(trimSpace(config.TLSServerName))};
}

std::vector<ControlEndpoint> controllerControlEndpoints(const Config& config,
                                                       const AgentState& state) {
  std::vector<ControlEndpoint> out;
  if (config.Role != "controller" && !state.ControllerEndpoints.empty()) {
    const auto add = [&](const protocol::ControllerEndpoint& e) {
      const std::string url = cleanURL(e.URL);
      if (url.empty()) return;
      for (const auto& have : out) {
        if (have.URL == url) return;
      }
      out.push_back(ControlEndpoint{e.NodeID, url, e.TLSServerName});
    };
    for (const auto& e : state.ControllerEndpoints) {
      if (e.NodeID == state.ControllerNodeID) add(e);
    }
    for (const auto& e : state.ControllerEndpoints) {
      if (e.NodeID != state.ControllerNodeID) add(e);
    }
  }
  if (out.empty()) out.push_back(bootstrapControlEndpoint(config));
  return out;
}

std::vector<ControlEndpoint> enrollmentControlEndpoints(const Config& config,
                                                       const AgentState& state) {
  auto out = controllerControlEndpoints(config, state);
  const ControlEndpoint bootstrap = bootstrapControlEndpoint(config);
  for (const auto& e : out) {
    if (e.URL == bootstrap.URL) return out;
  }
  out.push_back(bootstrap);
  return out;
}

namespace {

// The TLS settings of the agent's clients towards its parents, made once per
// bundle (as it is on disk), server name and certificate, so that the
// enrollment, the control connection and its reconnections share their
// kept connections and session tickets instead of starting each time with
// settings of their own.
Result<std::shared_ptr<const transport::ClientTLS>> sharedClientTLS(
    const std::string& caBundle, const std::string& serverName, const std::string& identity,
    transport::ClientCertificateLoader loader) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const transport::ClientTLS>> made;
  std::string key = caBundle + '\0' + serverName + '\0' + identity;
  struct stat st {};
  if (!isSpaceText(caBundle) && ::stat(std::string(trimSpace(caBundle)).c_str(), &st) == 0) {
    key += '\0' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
           std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
           std::to_string(st.st_mtim.tv_nsec);
  }
  std::lock_guard lock(mu);
  if (auto it = made.find(key); it != made.end()) return it->second;
  auto tls = transport::ClientTLS::create(caBundle, serverName, std::move(loader));
  if (!tls) return fail(tls.error());
  // The agent talks to a handful of parents; settings it no longer uses
  // (an old certificate, a replaced bundle) go once a few have piled up.
  if (made.size() >= 8) made.clear();
  made.emplace(std::move(key), *tls);
  return std::shared_ptr<const transport::ClientTLS>(*tls);
}

}  // namespace

Result<std::shared_ptr<transport::HttpClient>> controlHTTPClient(const ControlEndpoint& endpoint,
                                                                 bool withCertificate,
                                                                 Duration timeout,
                                                                 const Config& config,
                                                                 const AgentState& state) {
  auto url = transport::parseURL(endpoint.URL);
  if (!url) return fail(url.error());
  if (config.RequireMTLS && url->scheme != "https") {
    return fail("--require-mtls requires an https Manager URL");
  }
  transport::ClientCertificateLoader loader;
  if (withCertificate) {
    if (!state.DeviceCertificate.empty()) {
      // A snapshot: the client keeps presenting the certificate it was made
      // with, whatever the supervisor stores later.
      loader = [pem = state.DeviceCertificate, key = state.DevicePrivateKey]()
          -> Result<std::optional<identity::DeviceCertificate>> {
        auto cert = identity::DeviceTLSCertificate(pem, key);
        if (!cert) return fail(cert.error());
        return std::optional<identity::DeviceCertificate>(std::move(*cert));
      };
    } else if (config.RequireMTLS) {
      return fail("mTLS device certificate is not enrolled");
    }
  }
  if (isSpaceText(config.TLSCA) && isSpaceText(endpoint.TLSServerName) && !loader) {
    return std::make_shared<transport::HttpClient>(nullptr, timeout);
  }
  const std::string identity =
      loader ? state.DeviceCertificate + '\n' + state.DevicePrivateKey : std::string();
  auto tls = sharedClientTLS(config.TLSCA, endpoint.TLSServerName, identity, std::move(loader));
  if (!tls) return fail(tls.error());
  return std::make_shared<transport::HttpClient>(*tls, timeout);
}

Clock realClock() {
  return Clock{[] { return Time::now(); },
               [](const Context& ctx, Duration d) { return net::sleepFor(ctx, d); }};
}

net::Task<Result<AgentState>> enrollAt(const Context& ctx, const ControlEndpoint& endpoint,
                                       const Config& config, const AgentState& state,
                                       const Clock& clock) {
  auto nonce = identity::NewNonce();
  if (!nonce) co_return fail(nonce.error());
  identity::EnrollmentClaims claims = buildClaims(config, state, *nonce, clock.now());
  auto signature = identity::Sign(state.DevicePrivateKey, claims);
  if (!signature) co_return fail(signature.error());

  JsonWriter body;
  body.beginObject();
  body.member("token", config.EnrollmentToken);
  body.member("device_public_key", signature->publicKey);
  body.member("enrollment_signature", signature->signature);
  identity::writeClaimsMembers(body, claims);
  body.endObject();

  auto client = controlHTTPClient(endpoint, false, std::chrono::seconds(30), config, state);
  if (!client) co_return fail(client.error());
  transport::HttpRequest request;
  request.method = "POST";
  request.url = std::string(trimRightAll(endpoint.URL, '/')) + std::string(protocol::kEnrollPath);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.take();
  auto response = co_await (*client)->send(ctx, std::move(request), kEnrollBodyLimit);
  if (!response) co_return fail(response.error());
  if (response->status > 299) {
    co_return fail("enroll status " + std::to_string(response->status) + ": " +
                   std::string(trimSpace(response->body)));
  }
  auto answer = protocol::decodeEnrollResponse(response->body);
  if (!answer) co_return fail(answer.error());
  if (config.RequireMTLS && answer->DeviceCertificate.empty()) {
    co_return fail("Manager did not issue the required mTLS device certificate");
  }

  AgentState next = state;
  next.NodeID = answer->Node.ID;
  next.InstanceID = answer->Instance.ID;
  next.ConnectionToken = answer->ConnectionToken;
  next.AssignmentEpoch = answer->AssignmentEpoch;
  next.ControllerGroupID = answer->ControllerGroupID;
  next.ControllerNodeID = answer->ControllerNodeID;
  next.ControllerEndpoints = answer->ControllerEndpoints;
  next.DeviceCertificate = answer->DeviceCertificate;
  next.DeviceCertificateExpiresAt = answer->DeviceCertificateExpiresAt.value_or(Time{});
  next.Manager = config.Manager;
  next.ClusterID = config.ClusterID;
  next.Role = config.Role;
  next.DeploymentID = config.DeploymentID;
  if (!next.DeviceCertificate.empty() && next.DeviceCertificateExpiresAt.isZero()) {
    auto expiry = identity::DeviceCertificateExpiry(next.DeviceCertificate);
    if (!expiry) co_return fail(expiry.error());
    next.DeviceCertificateExpiresAt = *expiry;
  }
  co_return next;
}

net::Task<Result<AgentState>> enrollWithRetry(const Context& ctx, const Config& config,
                                              const AgentState& state, const Clock& clock) {
  std::size_t index = 0;
  Duration delay = std::chrono::seconds(1);
  for (;;) {
    const auto endpoints = enrollmentControlEndpoints(config, state);
    if (index >= endpoints.size()) index = 0;
    const ControlEndpoint& endpoint = endpoints[index];
    auto enrolled = co_await enrollAt(ctx, endpoint, config, state, clock);
    if (enrolled) co_return enrolled;
    if (auto e = ctx.err()) co_return fail(*e);
    log::warn("agent enrollment unavailable",
              {{"endpoint", endpoint.URL}, {"err", enrolled.error()}, {"retry_in", delay}});
    index = (index + 1) % endpoints.size();
    if (auto slept = co_await clock.sleep(ctx, delay); !slept) co_return fail(slept.error());
    delay = std::min<Duration>(delay * 2, std::chrono::seconds(30));
  }
}

}  // namespace korvo::agent
