// Container provisioning against a recording stand-in for the Docker
// command line: every invocation's arguments are kept, each kind of
// invocation answers with the output and status a test gives it, and the
// container run copies the environment file (and its mode) while it exists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "agent/provision/containers.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace korvo::agent {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr std::string_view kStandIn = R"sh(#!/bin/sh
d="$(dirname "$0")"
{ printf '%s\n' "$@"; echo '--'; } >> "$d/calls"
echo "${KORVO_ENROLLMENT_TOKEN-unset}" >> "$d/tokens"
case "$1" in
  inspect) case "$*" in *"{{ index"*) key=label ;; *) key=inspect ;; esac ;;
  volume) case "$4" in *-state) key=volume-state ;; *) key=volume-data ;; esac ;;
  "") key=none ;;
  *) key="$1" ;;
esac
if [ "$key" = run ]; then
  prev=
  for a in "$@"; do
    if [ "$prev" = --env-file ]; then
      echo "$a" > "$d/env-path"; stat -c %a "$a" > "$d/env-mode"; cat "$a" > "$d/env-content"
    fi
    prev="$a"
  done
fi
[ -f "$d/$key.out" ] && cat "$d/$key.out"
exit "$(cat "$d/$key.exit" 2>/dev/null || echo 0)"
)sh";

class StandInDocker {
 public:
  StandInDocker() { test::writeTextFile(program(), std::string(kStandIn), 0755); }
  std::string program() const { return dir_.file("docker"); }
  std::string file(const std::string& name) const { return readFile(dir_.file(name)).value_or(""); }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir_.file(name)); }

  // How one kind of invocation answers: ps, label, inspect, image, pull,
  // run, start, rm, volume-state, volume-data. Unanswered, each prints
  // nothing and succeeds (so a listing finds no container).
  void answer(const std::string& key, int status, const std::string& output = "") {
    test::writeTextFile(dir_.file(key + ".exit"), std::to_string(status));
    test::writeTextFile(dir_.file(key + ".out"), output);
  }

  std::vector<Args> calls() const {
    std::vector<Args> out(1);
    const std::string text = file("calls");
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = text.substr(start, nl - start);
      if (line == "--") {
        out.emplace_back();
      } else {
        out.back().push_back(std::move(line));
      }
    }
    out.pop_back();
    return out;
  }

 private:
  test::TempDir dir_;
};

const std::string kLabelTemplate = R"({{ index .Config.Labels "korvo-cluster.deployment-id" }})";
const Args kListing{"ps",       "--all",  "--no-trunc", "--filter", "name=^/korvo-a1$",
                    "--format", "{{.ID}}"};

Context bounded() { return Context::background().withTimeout(30s); }

Config provisioner(const StandInDocker& docker) {
  Config c;
  c.Role = "controller";
  c.DockerProvisioner = true;
  c.DockerBinary = docker.program();
  c.ProvisionImage = "korvo-node:test";
  c.ControllerEndpoint = "HTTPS://ctl.example:8090//";
  return c;
}

Payload request(const JsonFields& changes = {}) {
  JsonFields fields{{"deployment_id", jsonString(" dep-1 ")},
                    {"runtime_name", jsonString("korvo-a1")},
                    {"cluster_id", jsonString("shanghai-lab")},
                    {"hostname", jsonString("node-a1")},
                    {"enrollment_token", jsonString("tok-secret")}};
  for (const auto& [k, v] : changes) fields[k] = v;
  return Payload::parse(encodeFields(fields));
}

std::string errorOf(const CommandOutput& out) { return out.error ? out.error->message() : ""; }

TEST(ProvisionTest, RuntimeNames) {
  for (const std::string& name :
       std::vector<std::string>{"a", "7", "korvo-a1", "a.b_c-d", "A--", std::string(128, 'x')}) {
    EXPECT_TRUE(isValidRuntimeName(name)) << name;
  }
  for (const std::string& name : std::vector<std::string>{
           "", "-a", ".a", "_a", "a b", "a/b", "nod\xc3\xa9", "a:b", std::string(129, 'x')}) {
    EXPECT_FALSE(isValidRuntimeName(name)) << name;
  }
}

// Each refusal comes in the Part's order and before Docker is run.
TEST(ProvisionTest, RefusalsInOrderBeforeDocker) {
  const std::string notProvisioner =
      "this controller Agent is not configured as a Docker provisioner";
  const std::string required =
      "deployment_id, runtime_name, cluster_id, hostname, and enrollment_token are required";
  const std::string control = "Docker provisioning values cannot contain control characters";
  const std::string blank = "controller provision-image and controller-endpoint are required";
  struct Case {
    const char* what;
    std::function<void(Config&)> configure;
    JsonFields payload;
    std::string error;
  };
  const auto none = [](Config&) {};
  const std::vector<Case> cases{
      {"node role", [](Config& c) { c.Role = "node"; }, {}, notProvisioner},
      {"switch off, no Docker",
       [](Config& c) {
         c.DockerProvisioner = false;
         c.DockerBinary = "/nonexistent/docker";
       },
       {},
       notProvisioner},
      {"no Docker, bad payload",
       [](Config& c) { c.DockerBinary = "/nonexistent/docker"; },
       {{"hostname", "\"\""}},
       R"(Docker CLI is unavailable: exec: "/nonexistent/docker": No such file or directory)"},
      {"Docker not on PATH",
       [](Config& c) { c.DockerBinary = "korvo-no-such-docker"; },
       {},
       R"(Docker CLI is unavailable: exec: "korvo-no-such-docker": executable file not found in $PATH)"},
      {"blank deployment", none, {{"deployment_id", "\"  \""}}, required},
      {"number as cluster", none, {{"cluster_id", "7"}}, required},
      {"no hostname, control in token",
       none,
       {{"hostname", "null"}, {"enrollment_token", jsonString("a\nb")}},
       required},
      {"no token", none, {{"enrollment_token", "\"\""}}, required},
      {"runtime name with a space", none, {{"runtime_name", jsonString("a b")}}, required},
      {"runtime name of 129",
       none,
       {{"runtime_name", jsonString(std::string(129, 'n'))}},
       required},
      {"line feed in hostname, blank image",
       [](Config& c) { c.ProvisionImage = " "; },
       {{"hostname", jsonString("node\nevil")}},
       control},
      {"carriage return in deployment", none, {{"deployment_id", jsonString("d\r1")}}, control},
      {"NUL in cluster", none, {{"cluster_id", jsonString(std::string("c\0x", 3))}}, control},
      {"line feed in image", [](Config& c) { c.ProvisionImage = "img\n"; }, {}, control},
      {"line feed in network", [](Config& c) { c.ProvisionNetwork = "net\n"; }, {}, control},
      {"line feed in endpoint", [](Config& c) { c.ControllerEndpoint += "\n"; }, {}, control},
      {"line feed in server name",
       [](Config& c) { c.ControllerTLSServerName = "a\nb"; },
       {},
       control},
      {"line feed in trust key", [](Config& c) { c.ArtifactKey = "k=\n"; }, {}, control},
      {"blank image", [](Config& c) { c.ProvisionImage = " \t"; }, {}, blank},
      {"blank endpoint", [](Config& c) { c.ControllerEndpoint = ""; }, {}, blank},
  };
  for (const auto& c : cases) {
    StandInDocker docker;
    Config config = provisioner(docker);
    c.configure(config);
    const auto out = provisionKorvoContainer(bounded(), request(c.payload), config);
    EXPECT_EQ(errorOf(out), c.error) << c.what;
    EXPECT_EQ(out.text, "") << c.what;
    EXPECT_TRUE(docker.calls().empty()) << c.what;
  }
}

// A new container: the exact invocations, the environment file as the run
// saw it (owner-only, in the temporary directory), and the file gone after.
TEST(ProvisionTest, NewContainerArgumentsAndEnvironmentFile) {
  // The node's token goes into the container's file; the agent's own is
  // kept from Docker.
  const test::ScopedEnv agentToken("KORVO_ENROLLMENT_TOKEN", "tok-agent");
  StandInDocker docker;
  test::TempDir tmp;
  const std::string ca = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  test::writeTextFile(tmp.file("ca.pem"), ca);
  Config config = provisioner(docker);
  config.ControllerTLSServerName = "ctl.internal";
  config.ProvisionTLSCA = tmp.file("ca.pem");
  config.ArtifactKey = "rel-1=AAAA";
  docker.answer("run", 0, "\n 4f0c2a\n");

  const auto out = provisionKorvoContainer(bounded(), request(), config);
  EXPECT_EQ(errorOf(out), "");
  EXPECT_EQ(out.text, R"({"container_id":"4f0c2a","reused":false,"runtime_name":"korvo-a1"})");

  const std::string envPath(trimSpace(docker.file("env-path")));
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string systemTemp = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  EXPECT_TRUE(envPath.starts_with(systemTemp + "/.korvo-provision-env-")) << envPath;
  EXPECT_FALSE(std::filesystem::exists(envPath));
  EXPECT_EQ(docker.file("env-mode"), "600\n");
  EXPECT_EQ(docker.file("env-content"),
            "KORVO_MANAGER=HTTPS://ctl.example:8090\n"
            "KORVO_CLUSTER=shanghai-lab\n"
            "KORVO_HOSTNAME=node-a1\n"
            "KORVO_ENROLLMENT_TOKEN=tok-secret\n"
            "KORVO_API=127.0.0.1:8000\n"
            "KORVO_CLUSTER_DEPLOYMENT_ID=dep-1\n"
            "KORVO_TLS_SERVER_NAME=ctl.internal\n"
            "KORVO_REQUIRE_MTLS=1\n"
            "KORVO_TLS_CA_PEM_B64=" +
                base64Encode(ca) +
                "\n"
                "KORVO_ARTIFACT_TRUST_KEY=rel-1=AAAA\n");

  const std::vector<Args> expected{
      kListing,
      {"image", "inspect", "korvo-node:test"},
      {"run", "--detach", "--name", "korvo-a1", "--restart", "unless-stopped", "--label",
       "korvo-cluster.managed=true", "--label", "korvo-cluster.deployment-id=dep-1", "--env-file",
       envPath, "--mount", "type=volume,source=korvo-a1-state,target=/var/lib/korvo-cluster",
       "--mount", "type=volume,source=korvo-a1-data,target=/var/lib/korvo", "korvo-node:test"}};
  EXPECT_EQ(docker.calls(), expected);
  EXPECT_EQ(docker.file("tokens"), "unset\nunset\nunset\n");
}

// The image is pulled only when it is missing; a plain HTTP endpoint asks
// for no mutual TLS; the network comes last before the image; a failing
// pull or run ends the operation with Docker's words, and the environment
// file never outlives it.
TEST(ProvisionTest, PullNetworkAndFailures) {
  StandInDocker docker;
  Config config = provisioner(docker);
  config.ControllerEndpoint = "http://10.0.0.5:8090";
  config.ProvisionNetwork = "korvo-net";
  docker.answer("image", 1, "Error: No such image\n");
  docker.answer("pull", 1, "pull access denied\n");
  auto out = provisionKorvoContainer(bounded(), request(), config);
  EXPECT_EQ(errorOf(out), "docker pull failed: exit status 1: pull access denied");
  EXPECT_EQ(docker.calls().back(), (Args{"pull", "korvo-node:test"}));
  EXPECT_FALSE(docker.exists("env-path"));

  docker.answer("pull", 0);
  docker.answer("run", 125, "docker: Conflict. The container name is already in use.\n");
  out = provisionKorvoContainer(bounded(), request(), config);
  EXPECT_EQ(errorOf(out),
            "docker run failed: exit status 125: docker: Conflict. The container name is "
            "already in use.");
  const auto calls = docker.calls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[5], (Args{"pull", "korvo-node:test"}));
  const Args& run = calls[6];
  ASSERT_GE(run.size(), 3u);
  EXPECT_EQ((Args{run.end() - 3, run.end()}), (Args{"--network", "korvo-net", "korvo-node:test"}));
  EXPECT_EQ(docker.file("env-content"),
            "KORVO_MANAGER=http://10.0.0.5:8090\n"
            "KORVO_CLUSTER=shanghai-lab\n"
            "KORVO_HOSTNAME=node-a1\n"
            "KORVO_ENROLLMENT_TOKEN=tok-secret\n"
            "KORVO_API=127.0.0.1:8000\n"
            "KORVO_CLUSTER_DEPLOYMENT_ID=dep-1\n");
  EXPECT_FALSE(std::filesystem::exists(std::string(trimSpace(docker.file("env-path")))));
}

TEST(ProvisionTest, UnreadableCAEndsBeforeTheRun) {
  StandInDocker docker;
  Config config = provisioner(docker);
  config.ProvisionTLSCA = "/nonexistent/ca.pem";
  const auto out = provisionKorvoContainer(bounded(), request(), config);
  EXPECT_EQ(errorOf(out),
            "read provisioning TLS CA: open /nonexistent/ca.pem: No such file or directory");
  EXPECT_EQ(docker.calls().size(), 2u);
}

// Only the container of exactly the runtime name counts, found by the
// listing and then handled by its ID: it is reused only under its own
// deployment's label (started, a failure there not mattering, and
// reported by that ID), refused under any other, and when the listing
// finds none a new one is made.
TEST(ProvisionTest, ExistingContainerByItsListedID) {
  const std::string id(64, 'c');
  const Args labelInspection{"inspect", "--type", "container", "--format", kLabelTemplate, id};
  const Args imageInspection{"image", "inspect", "korvo-node:test"};
  const Args run{"run", "--detach", "--name", "korvo-a1"};
  const std::string refused = "container korvo-a1 exists but belongs to another deployment";
  const std::string created =
      R"({"container_id":"4f0c2a","reused":false,"runtime_name":"korvo-a1"})";
  struct Case {
    const char* name;
    int listStatus;
    std::string listed;
    int labelStatus;
    std::string label;
    std::string error, text;
    std::vector<Args> calls;
  };
  const std::vector<Case> cases{
      {"own deployment",
       0,
       id + "\n",
       0,
       "dep-1\n",
       "",
       R"({"container_id":")" + id + R"(","reused":true,"runtime_name":"korvo-a1"})",
       {kListing, labelInspection, {"start", id}}},
      {"another deployment", 0, id + "\n", 0, "dep-2\n", refused, "", {kListing, labelInspection}},
      {"no label", 0, id + "\n", 0, "<no value>\n", refused, "", {kListing, labelInspection}},
      {"no such container", 0, "", 0, "dep-1\n", "", created, {kListing, imageInspection, run}},
      {"listing failed",
       1,
       "Cannot connect to the Docker daemon\n",
       0,
       "dep-1\n",
       "",
       created,
       {kListing, imageInspection, run}},
      {"not one ID",
       0,
       id + "\n" + id + "\n",
       0,
       "dep-1\n",
       "",
       created,
       {kListing, imageInspection, run}},
      {"gone before its inspection",
       0,
       id + "\n",
       1,
       "Error: No such container\n",
       "",
       created,
       {kListing, labelInspection, imageInspection, run}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInDocker docker;
    docker.answer("ps", c.listStatus, c.listed);
    docker.answer("label", c.labelStatus, c.label);
    docker.answer("start", 1, "cannot start\n");
    docker.answer("run", 0, "4f0c2a\n");
    const auto out = provisionKorvoContainer(bounded(), request(), provisioner(docker));
    EXPECT_EQ(errorOf(out), c.error);
    EXPECT_EQ(out.text, c.text);
    // The run's own arguments are checked above; here only that it came.
    auto calls = docker.calls();
    for (Args& call : calls) {
      if (call.size() > run.size() && call.front() == "run") call.resize(run.size());
    }
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(ProvisionTest, Unprovision) {
  const std::string id(64, 'c');
  const Args& listing = kListing;
  struct Case {
    const char* name;
    int listStatus;
    std::string listed;
    bool purge;
    std::vector<Args> calls;
  };
  const std::vector<Case> cases{
      {"removed by its ID",
       0,
       id + "\n",
       false,
       {listing, {"rm", "--force", id}, {"volume", "rm", "--force", "korvo-a1-state"}}},
      {"data purged",
       0,
       id + "\n",
       true,
       {listing,
        {"rm", "--force", id},
        {"volume", "rm", "--force", "korvo-a1-state"},
        {"volume", "rm", "--force", "korvo-a1-data"}}},
      {"no such container", 0, "", false, {listing, {"volume", "rm", "--force", "korvo-a1-state"}}},
      {"listing failed",
       1,
       "Cannot connect to the Docker daemon\n",
       false,
       {listing, {"volume", "rm", "--force", "korvo-a1-state"}}},
      {"not one ID",
       0,
       id + "\n" + id + "\n",
       false,
       {listing, {"volume", "rm", "--force", "korvo-a1-state"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInDocker docker;
    docker.answer("ps", c.listStatus, c.listed);
    // Volume removals fail without consequence.
    docker.answer("volume-state", 1, "no such volume");
    docker.answer("volume-data", 1, "no such volume");
    const auto out =
        unprovisionKorvoContainer(bounded(),
                                  Payload::parse(R"({"runtime_name":" korvo-a1 ","purge_data":)" +
                                                 std::string(c.purge ? "true" : "\"true\"") + "}"),
                                  provisioner(docker));
    EXPECT_EQ(errorOf(out), "");
    EXPECT_EQ(out.text, std::string(R"({"data_purged":)") + (c.purge ? "true" : "false") +
                            R"(,"removed":true,"runtime_name":"korvo-a1"})");
    EXPECT_EQ(docker.calls(), c.calls);
  }

  // The dots of a name match only dots.
  StandInDocker dotted;
  (void)unprovisionKorvoContainer(bounded(), Payload::parse(R"({"runtime_name":"a.b_c-d"})"),
                                  provisioner(dotted));
  EXPECT_EQ(dotted.calls().at(0).at(4), "name=^/a\\.b_c-d$");

  StandInDocker docker;
  docker.answer("ps", 0, id + "\n");
  docker.answer("rm", 1, "Error response from daemon: busy\n");
  EXPECT_EQ(errorOf(unprovisionKorvoContainer(bounded(), Payload::parse(R"({"runtime_name":"x"})"),
                                              provisioner(docker))),
            "docker rm failed: exit status 1: Error response from daemon: busy");
  EXPECT_EQ(docker.calls().size(), 2u);

  // The role is checked first, and Docker is not looked for at all.
  Config config = provisioner(docker);
  config.DockerBinary = "/nonexistent/docker";
  EXPECT_EQ(errorOf(unprovisionKorvoContainer(bounded(), Payload::parse(R"({"runtime_name":"-x"})"),
                                              config)),
            "runtime_name is required for Docker deprovisioning");
  config.Role = "node";
  EXPECT_EQ(errorOf(unprovisionKorvoContainer(bounded(), Payload::parse(R"({"runtime_name":"x"})"),
                                              config)),
            "this controller Agent is not configured as a Docker provisioner");
}

TEST(ProvisionTest, DockerOutputCutAndErrors) {
  StandInDocker docker;
  const Config config = provisioner(docker);
  docker.answer("exact", 0, std::string(kDockerOutputLimit, 'a'));
  EXPECT_EQ(dockerOutput(bounded(), {"exact"}, config).text, std::string(kDockerOutputLimit, 'a'));
  docker.answer("big", 3, std::string(kDockerOutputLimit, 'b') + "cc\n");
  auto out = dockerOutput(bounded(), {"big"}, config);
  EXPECT_EQ(out.text, std::string(kDockerOutputLimit, 'b') + "\n[truncated]");
  EXPECT_EQ(errorOf(out), "docker big failed: exit status 3: " +
                              std::string(kDockerOutputLimit, 'b') + "\n[truncated]");

  docker.answer("none", 2, "  usage  \n");
  EXPECT_EQ(errorOf(dockerOutput(bounded(), {}, config)),
            "docker command failed: exit status 2: usage");

  Config missing = config;
  missing.DockerBinary = "/nonexistent/docker";
  EXPECT_TRUE(errorOf(dockerOutput(bounded(), {"ps"}, missing))
                  .starts_with("docker ps failed: exec: \"/nonexistent/docker\""));

  test::TempDir tmp;
  test::writeTextFile(tmp.file("docker"), "#!/bin/sh\nexec sleep 30\n", 0755);
  Config slow = config;
  slow.DockerBinary = tmp.file("docker");
  const auto started = std::chrono::steady_clock::now();
  out = dockerOutput(Context::background().withTimeout(200ms), {"pull", "x"}, slow);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_TRUE(out.error->is(kDeadlineExceeded)) << out.error->message();
  EXPECT_TRUE(out.error->message().starts_with("docker pull failed: signal: killed"))
      << errorOf(out);
}

}  // namespace
}  // namespace korvo::agent
