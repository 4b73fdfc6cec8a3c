#include "agent/provision/containers.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/process.h"
#include "base/strings.h"

namespace korvo::agent {
namespace {

constexpr std::string_view kNotProvisioner =
    "this controller Agent is not configured as a Docker provisioner";
constexpr std::size_t kMaxRuntimeName = 128;
constexpr std::string_view kManagedLabel = "korvo-cluster.managed=true";
constexpr std::string_view kDeploymentLabel = "korvo-cluster.deployment-id=";
constexpr std::string_view kLabelTemplate =
    R"({{ index .Config.Labels "korvo-cluster.deployment-id" }})";

bool isProvisioner(const Config& config) {
  return config.Role == "controller" && config.DockerProvisioner;
}

bool isASCIIAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The system's temporary directory: $TMPDIR, else /tmp.
std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : "/tmp";
}

struct ProvisionRequest {
  std::string deploymentID, runtimeName, clusterID, hostname, enrollmentToken;
};

// The settings the node container's own agent enrolls with, one
// NAME=value line each, in the order the node image expects.
Result<std::string> environmentLines(const ProvisionRequest& r, const Config& config) {
  std::string out;
  const auto line = [&out](std::string_view name, std::string_view value) {
    out.append(name).append("=").append(value).append("\n");
  };
  line("KORVO_MANAGER", trimRightAll(config.ControllerEndpoint, '/'));
  line("KORVO_CLUSTER", r.clusterID);
  line("KORVO_HOSTNAME", r.hostname);
  line("KORVO_ENROLLMENT_TOKEN", r.enrollmentToken);
  line("KORVO_API", "127.0.0.1:8000");
  line("KORVO_CLUSTER_DEPLOYMENT_ID", r.deploymentID);
  if (!config.ControllerTLSServerName.empty()) {
    line("KORVO_TLS_SERVER_NAME", config.ControllerTLSServerName);
  }
  if (toLowerASCII(config.ControllerEndpoint).starts_with("https://")) {
    line("KORVO_REQUIRE_MTLS", "1");
  }
  if (!config.ProvisionTLSCA.empty()) {
    auto ca = readFile(config.ProvisionTLSCA);
    if (!ca) return fail(ca.error().wrap("read provisioning TLS CA"));
    line("KORVO_TLS_CA_PEM_B64", base64Encode(*ca));
  }
  if (!config.ArtifactKey.empty()) line("KORVO_ARTIFACT_TRUST_KEY", config.ArtifactKey);
  return out;
}

// The environment file lives only as long as the container run that reads
// it: it holds the enrollment token.
class EnvironmentFile {
 public:
  EnvironmentFile() = default;
  EnvironmentFile(const EnvironmentFile&) = delete;
  EnvironmentFile& operator=(const EnvironmentFile&) = delete;
  ~EnvironmentFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Result<void> write(std::string_view content) {
    auto created = realFiles().createTemp(tempDir(), ".korvo-provision-env-*", fd_);
    if (!created) return fail(created.error());
    path_ = *created;
    if (auto written = writeAll(fd_, content, "write " + path_); !written) return written;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(Error::fromErrno("close " + path_, errno));
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

std::string provisionResult(std::string_view containerID, bool reused, std::string_view name) {
  JsonWriter w;
  w.beginObject()
      .member("container_id", containerID)
      .member("reused", reused)
      .member("runtime_name", name)
      .endObject();
  return w.take();
}

CommandOutput failed(std::string message) { return {"", Error(std::move(message))}; }

}  // namespace

CommandOutput dockerOutput(const Context& ctx, const std::vector<std::string>& args,
                           const Config& config) {
  const std::string step = args.empty() ? "command" : args.front();
  const auto failure = [&step](const Error& how, std::string text) -> CommandOutput {
    Error err = Error::wrapping(
        how, "docker " + step + " failed: " + how.message() + ": " + std::string(trimSpace(text)));
    return {std::move(text), std::move(err)};
  };
  auto run = runProcess(ctx, {.program = config.DockerBinary,
                              .args = args,
                              .newProcessGroup = true,
                              .maxOutput = kDockerOutputLimit});
  if (!run) return failure(run.error(), "");
  std::string text = std::move(run->output);
  if (run->outputTruncated) text += "\n[truncated]";
  if (auto how = run->waitError()) return failure(*how, std::move(text));
  return {std::move(text), std::nullopt};
}

namespace {

bool isContainerID(std::string_view id) {
  return id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The full ID of the container named exactly `name`, if there is one.
// Given a name, `docker inspect`, `start` and `rm` also take an ID or the
// prefix of one (and `inspect` images and volumes too), so a runtime name
// of hexadecimal digits could reach any other container, the controller's
// own among them; a container is looked up by its name only here and
// handled by the ID this returns. Docker matches the name filter as a
// regular expression against "/NAME"; of a valid runtime name's
// characters only "." needs escaping. A failed listing counts as no such
// container.
std::optional<std::string> containerNamed(const Context& ctx, std::string_view name,
                                          const Config& config) {
  std::string pattern = "name=^/";
  for (char c : name) {
    if (c == '.') pattern += '\\';
    pattern += c;
  }
  pattern += '$';
  auto listed = dockerOutput(
      ctx, {"ps", "--all", "--no-trunc", "--filter", pattern, "--format", "{{.ID}}"}, config);
  const std::string_view id = trimSpace(listed.text);
  if (listed.error || !isContainerID(id)) return std::nullopt;
  return std::string(id);
}

}  // namespace

bool isValidRuntimeName(std::string_view name) {
  if (name.empty() || name.size() > kMaxRuntimeName) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (isASCIIAlnum(c)) continue;
    if (i > 0 && (c == '-' || c == '.' || c == '_')) continue;
    return false;
  }
  return true;
}

CommandOutput provisionKorvoContainer(const Context& ctx, const Payload& payload,
                                      const Config& config) {
  if (!isProvisioner(config)) return failed(std::string(kNotProvisioner));
  if (auto found = lookPath(config.DockerBinary); !found) {
    return {"", found.error().wrap("Docker CLI is unavailable")};
  }
  const auto read = [&payload](std::string_view key) {
    return std::string(trimSpace(payload.string(key)));
  };
  const ProvisionRequest r{read("deployment_id"), read("runtime_name"), read("cluster_id"),
                           read("hostname"), read("enrollment_token")};
  if (r.deploymentID.empty() || r.clusterID.empty() || r.hostname.empty() ||
      r.enrollmentToken.empty() || !isValidRuntimeName(r.runtimeName)) {
    return failed(
        "deployment_id, runtime_name, cluster_id, hostname, and enrollment_token are "
        "required");
  }
  for (std::string_view value :
       {std::string_view(r.deploymentID), std::string_view(r.clusterID),
        std::string_view(r.hostname), std::string_view(r.enrollmentToken),
        std::string_view(config.ProvisionImage), std::string_view(config.ProvisionNetwork),
        std::string_view(config.ControllerEndpoint),
        std::string_view(config.ControllerTLSServerName), std::string_view(config.ArtifactKey)}) {
    if (hasLineBreakOrNul(value)) {
      return failed("Docker provisioning values cannot contain control characters");
    }
  }
  if (isSpaceText(config.ProvisionImage) || isSpaceText(config.ControllerEndpoint)) {
    return failed("controller provision-image and controller-endpoint are required");
  }
  const std::string& name = r.runtimeName;
  const std::string& image = config.ProvisionImage;

  // An existing container is ours to reuse only when it carries this
  // deployment's label; anything else under the name is left alone. One
  // that cannot be inspected (gone meanwhile) counts as none: the run then
  // creates it, or Docker refuses a name still in use.
  if (auto id = containerNamed(ctx, name, config)) {
    auto label = dockerOutput(
        ctx, {"inspect", "--type", "container", "--format", std::string(kLabelTemplate), *id},
        config);
    if (!label.error) {
      if (trimSpace(label.text) != r.deploymentID) {
        return failed("container " + name + " exists but belongs to another deployment");
      }
      (void)dockerOutput(ctx, {"start", *id}, config);
      return {provisionResult(*id, true, name), std::nullopt};
    }
  }

  if (dockerOutput(ctx, {"image", "inspect", image}, config).error) {
    if (auto pulled = dockerOutput(ctx, {"pull", image}, config); pulled.error) {
      return {"", pulled.error};
    }
  }
  auto lines = environmentLines(r, config);
  if (!lines) return {"", lines.error()};
  EnvironmentFile envFile;
  if (auto written = envFile.write(*lines); !written) return {"", written.error()};

  std::vector<std::string> args{
      "run",        "--detach",
      "--name",     name,
      "--restart",  "unless-stopped",
      "--label",    std::string(kManagedLabel),
      "--label",    std::string(kDeploymentLabel) + r.deploymentID,
      "--env-file", envFile.path(),
      "--mount",    "type=volume,source=" + name + "-state,target=/var/lib/korvo-cluster",
      "--mount",    "type=volume,source=" + name + "-data,target=/var/lib/korvo"};
  if (!config.ProvisionNetwork.empty()) {
    args.push_back("--network");
    args.push_back(config.ProvisionNetwork);
  }
  args.push_back(image);
  auto run = dockerOutput(ctx, args, config);
  if (run.error) return {"", run.error};
  return {provisionResult(trimSpace(run.text), false, name), std::nullopt};
}

CommandOutput unprovisionKorvoContainer(const Context& ctx, const Payload& payload,
                                        const Config& config) {
  if (!isProvisioner(config)) return failed(std::string(kNotProvisioner));
  const std::string name(trimSpace(payload.string("runtime_name")));
  if (!isValidRuntimeName(name)) {
    return failed("runtime_name is required for Docker deprovisioning");
  }
  // Whoever created a container of this name, it goes: the name is the
  // deployment's, and the Manager asked for it to be gone.
  if (auto id = containerNamed(ctx, name, config)) {
    if (auto removed = dockerOutput(ctx, {"rm", "--force", *id}, config); removed.error) {
      return {"", removed.error};
    }
  }
  (void)dockerOutput(ctx, {"volume", "rm", "--force", name + "-state"}, config);
  const bool purge = payload.flag("purge_data");
  if (purge) (void)dockerOutput(ctx, {"volume", "rm", "--force", name + "-data"}, config);
  JsonWriter w;
  w.beginObject()
      .member("data_purged", purge)
      .member("removed", true)
      .member("runtime_name", name)
      .endObject();
  return {w.take(), std::nullopt};
}

}  // namespace korvo::agent
