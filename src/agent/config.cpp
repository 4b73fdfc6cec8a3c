#include "agent/config.h"

#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "base/flags.h"
#include "base/strings.h"
#include "transport/metrics_text.h"

namespace korvo::agent {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

void defineFlags(FlagSet& f, Config& c, const StartupEnv& env) {
  const std::string token(trimSpace(env.getenv("KORVO_ENROLLMENT_TOKEN").value_or("")));
  f.text("manager", &c.Manager, "http://127.0.0.1:8080", "Korvo Cluster manager URL");
  f.text("cluster", &c.ClusterID, "shanghai-lab", "target cluster ID");
  f.text("role", &c.Role, "node", "managed host role: node or controller");
  f.text("hostname", &c.Hostname, env.hostname, "node hostname");
  f.text("token", &c.EnrollmentToken, token, "enrollment token");
  f.text("state", &c.StatePath, "/var/lib/korvo-cluster/agent.json", "persistent agent state");
  f.text("korvo-service", &c.KorvoService, "korvo", "systemd Korvo service name");
  f.text("korvo-api", &c.KorvoAPI, "127.0.0.1:8000",
         "loopback Korvo API address advertised during enrollment");
  f.text("korvo-config", &c.KorvoConfig, "config/config.yaml",
         "Korvo bootstrap configuration used by the container fallback");
  f.text("korvo-pid-file", &c.KorvoPIDFile, "", "PID file for the non-systemd container fallback");
  f.text("korvo-log-file", &c.KorvoLogFile, "",
         "Korvo log file used by the non-systemd container fallback");
  f.text("korvo-binary", &c.KorvoBinary, "/usr/local/bin/korvo", "managed Korvo binary path");
  f.text("korvo-data-dir", &c.KorvoDataDir, "/var/lib/korvo",
         "managed Korvo data root used by explicit purge operations");
  f.text("deployment-id", &c.DeploymentID, "", "preallocated instance deployment ID");
  f.text("artifact-dir", &c.ArtifactDir, "/var/lib/korvo-cluster/artifacts",
         "verified artifact cache");
  f.text("korvo-plugin-dir", &c.PluginDir, "/var/lib/korvo/plugins",
         "managed Korvo plugin directory");
  f.text("korvo-skill-dir", &c.SkillDir, "/var/lib/korvo/skills", "managed Korvo skill directory");
  f.text("korvo-application-dir", &c.ApplicationDir, "/var/lib/korvo/applications",
         "managed Korvo application directory");
  f.text("artifact-trust-key", &c.ArtifactKey, "",
         "trusted Ed25519 key as key-id=base64-public-key");
  f.boolean("allow-unsigned-artifacts", &c.AllowUnsignedArtifacts, false,
            "install artifacts without a signature (local testing only)");
  f.boolean("allow-non-root", &c.AllowNonRoot, false, "allow local development without root");
  f.boolean("allow-power-ops", &c.AllowPowerOps, false, "allow reboot and shutdown commands");
  f.duration("heartbeat", &c.Heartbeat, seconds(15), "heartbeat interval");
  f.duration("command-timeout", &c.CommandTimeout, minutes(2), "default command timeout");
  f.text("tls-ca", &c.TLSCA, "", "CA bundle used to verify the parent control server");
  f.text("tls-server-name", &c.TLSServerName, "", "optional TLS server name override");
  f.boolean("require-mtls", &c.RequireMTLS, false,
            "require an Enrollment-issued client certificate for the control connection");
  f.text("controller-endpoint", &c.ControllerEndpoint, "",
         "stable downstream URL advertised by a controller Agent");
  f.text("controller-tls-server-name", &c.ControllerTLSServerName, "",
         "optional TLS server name advertised with the controller endpoint");
  f.integer("controller-capacity", &c.ControllerCapacity, 10000,
            "maximum active Node leases accepted by this controller");
  f.boolean("docker-provisioner", &c.DockerProvisioner, false,
            "allow this controller Agent to provision managed Korvo containers");
  f.text("docker-binary", &c.DockerBinary, "docker", "Docker CLI used by the controller provisioner");
  f.text("provision-image", &c.ProvisionImage, "korvo-cluster-korvo-node:real",
         "Korvo container image used by automatic deployments");
  f.text("provision-network", &c.ProvisionNetwork, "",
         "Docker network joined by automatically deployed Korvo containers");
  f.text("provision-tls-ca", &c.ProvisionTLSCA, "",
         "CA PEM available inside the controller and injected into deployed Korvo containers");
  f.text("metrics-listen", &c.MetricsListen, env.getenv("KORVO_METRICS_LISTEN").value_or(""),
         "address of the Prometheus metrics listener, such as 127.0.0.1:9101 (off when empty; "
         "an address other than loopback must be written out; default $KORVO_METRICS_LISTEN)");
}

// A metrics address names its host: a loopback address, or any other IP
// address written out (0.0.0.0 and :: included). A bare ":PORT", which
// elsewhere means every address, is refused, so that the agent's figures
// are never served beyond this host by an omission.
std::optional<std::string> metricsListenProblem(const std::string& listen) {
  if (listen.empty()) return std::nullopt;
  auto split = transport::splitListenAddress(listen);
  if (!split) return "--metrics-listen: " + split.error().message();
  if (split->first.empty()) {
    return "--metrics-listen " + listen +
           ": name the address to serve on (127.0.0.1:PORT or [::1]:PORT for this host only)";
  }
  boost::system::error_code ec;
  boost::asio::ip::make_address(split->first, ec);
  if (ec) return "--metrics-listen " + listen + ": the host must be an IP address";
  return std::nullopt;
}

// The flag, then the environment, then a file beside the state file. The
// key text is passed on unparsed; artifact verification reads it.
void resolveTrustKey(Config& c, const StartupEnv& env, std::string& err) {
  c.ArtifactKey = std::string(trimSpace(c.ArtifactKey));
  if (!c.ArtifactKey.empty()) return;
  c.ArtifactKey = std::string(trimSpace(env.getenv("KORVO_ARTIFACT_TRUST_KEY").value_or("")));
  if (!c.ArtifactKey.empty()) return;
  const std::string path = dirName(c.StatePath) + "/artifact-trust-key";
  auto content = readFile(path);
  if (content) {
    c.ArtifactKey = std::string(trimSpace(*content));
  } else if (!isNotFound(content.error())) {
    err += "read artifact trust key " + path + ": " + content.error().message() + "\n";
  }
}

// The first failed check's message, or nothing.
std::optional<std::string> check(const Config& c) {
  if (c.Role != "node" && c.Role != "controller") return "--role must be node or controller";
  if (c.Role != "controller" && (!c.ControllerEndpoint.empty() || !c.ControllerTLSServerName.empty())) {
    return "controller endpoint flags require --role controller";
  }
  if (c.DockerProvisioner && (c.Role != "controller" || isSpaceText(c.ControllerEndpoint))) {
    return "--docker-provisioner requires --role controller and --controller-endpoint";
  }
  // Heartbeats are sent on a ticker, which cannot run at a zero or negative
  // interval.
  if (c.Heartbeat.count() <= 0) return "--heartbeat must be positive";
  // The cache's files are the directory joined with "/" and a digest: an
  // empty one would mean the root of the file system. (The other directory
  // settings may be empty: an extension kind without a directory is
  // unsupported, and the purge refuses an empty data directory.)
  if (c.ArtifactDir.empty()) return "--artifact-dir must not be empty";
  if (auto problem = metricsListenProblem(c.MetricsListen)) return problem;
  return std::nullopt;
}

}  // namespace

bool isLoopbackListen(const std::string& listen) {
  auto split = transport::splitListenAddress(listen);
  if (!split) return false;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(split->first, ec);
  return !ec && address.is_loopback();
}

StartupEnv processEnv() {
  StartupEnv env;
  env.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) env.hostname = host;
  return env;
}

ConfigOutcome parseConfig(std::span<const std::string> args, const StartupEnv& env,
                          std::string& err) {
  Config c;
  FlagSet flags("korvo-agent");
  defineFlags(flags, c, env);
  switch (flags.parse(args, err)) {
    case FlagSet::Outcome::kHelp: return {std::nullopt, 0};
    case FlagSet::Outcome::kError: return {std::nullopt, 2};
    case FlagSet::Outcome::kOk: break;
  }
  resolveTrustKey(c, env, err);
  if (auto problem = check(c)) {
    err += *problem + "\n";
    return {std::nullopt, 2};
  }
  return {std::move(c), 0};
}

}  // namespace korvo::agent
