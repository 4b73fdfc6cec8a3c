// Container provisioning against a real Docker engine: a private dockerd
// of this test's own, a node image imported from a tar holding busybox
// alone, and the agent's docker-binary pointed at a wrapper that talks to
// that daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "agent/commands/command_runner.h"
#include "base/json_writer.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/private_docker.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace korvo::agent {
namespace {

using namespace std::chrono_literals;

using test::PrivateDocker;

constexpr const char* kImage = "korvo-node:test";

protocol::Command command(std::string action, const JsonFields& payload) {
  protocol::Command c;
  c.ID = "cmd-" + action;
  c.Action = std::move(action);
  c.Payload = encodeFields(payload);
  return c;
}

JsonFields provision(const std::string& name, const std::string& deployment) {
  return {{"deployment_id", jsonString(deployment)},
          {"runtime_name", jsonString(name)},
          {"cluster_id", jsonString("shanghai-lab")},
          {"hostname", jsonString("node-" + name)},
          {"enrollment_token", jsonString("tok-" + deployment)}};
}

// A controller's settings for provisioning through the private daemon.
Config provisioner(const PrivateDocker& docker) {
  Config config;
  config.Role = "controller";
  config.DockerProvisioner = true;
  config.DockerBinary = docker.wrapper();
  config.ProvisionImage = kImage;
  config.CommandTimeout = 120s;
  return config;
}

TEST(DockerProvisionTest, ProvisionReuseRefuseAndUnprovision) {
  PrivateDocker docker;
  if (const std::string why = docker.start(); !why.empty()) {
    GTEST_SKIP() << "no private Docker daemon: " << why;
  }
  ASSERT_TRUE(docker.importImage(kImage, {}, R"(CMD ["/bin/busybox", "sleep", "3600"])"));
  test::TempDir tmp;
  test::writeTextFile(tmp.file("ca.pem"), "-----BEGIN CERTIFICATE-----\nAA==\n");
  Config config = provisioner(docker);
  config.ControllerEndpoint = "https://127.0.0.1:8090/";
  config.ProvisionTLSCA = tmp.file("ca.pem");
  const auto run = [&](const std::string& action, const JsonFields& payload) {
    return executeCommand(Context::background().withTimeout(120s), config,
                          command(action, payload));
  };

  // A new container, running, with its labels, volumes and settings.
  auto out = run("instance.provision", provision("korvo-t1", "dep-1"));
  ASSERT_FALSE(out.error) << out.error->message();
  const std::string id = docker.inspect("{{.Id}}", "korvo-t1");
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(out.text,
            R"({"container_id":")" + id + R"(","reused":false,"runtime_name":"korvo-t1"})");
  EXPECT_EQ(docker.inspect("{{.State.Running}} {{.HostConfig.RestartPolicy.Name}}", "korvo-t1"),
            "true unless-stopped");
  EXPECT_EQ(docker.inspect("{{json .Config.Labels}}", "korvo-t1"),
            R"({"korvo-cluster.deployment-id":"dep-1","korvo-cluster.managed":"true"})");
  // Docker lists mounts in no fixed order.
  const std::string mounts =
      docker.inspect("{{range .Mounts}}{{.Type}}:{{.Name}}:{{.Destination}} {{end}}", "korvo-t1") +
      " ";
  EXPECT_NE(mounts.find("volume:korvo-t1-data:/var/lib/korvo "), std::string::npos) << mounts;
  EXPECT_NE(mounts.find("volume:korvo-t1-state:/var/lib/korvo-cluster "), std::string::npos)
      << mounts;
  const std::string env =
      docker.inspect("{{range .Config.Env}}{{println .}}{{end}}", "korvo-t1") + "\n";
  for (const std::string line :
       {"KORVO_MANAGER=https://127.0.0.1:8090", "KORVO_CLUSTER=shanghai-lab",
        "KORVO_HOSTNAME=node-korvo-t1", "KORVO_ENROLLMENT_TOKEN=tok-dep-1",
        "KORVO_API=127.0.0.1:8000", "KORVO_CLUSTER_DEPLOYMENT_ID=dep-1", "KORVO_REQUIRE_MTLS=1",
        "KORVO_TLS_CA_PEM_B64=LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCkFBPT0K"}) {
    EXPECT_NE(env.find(line + "\n"), std::string::npos) << line << " in\n" << env;
  }

  // The same deployment again: the stopped container is started and reused.
  ASSERT_EQ(docker.docker({"stop", "--time", "0", "korvo-t1"}).exitCode, 0);
  out = run("instance.provision", provision("korvo-t1", "dep-1"));
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.text,
            R"({"container_id":")" + id + R"(","reused":true,"runtime_name":"korvo-t1"})");
  EXPECT_EQ(docker.inspect("{{.State.Running}}", "korvo-t1"), "true");

  // Another deployment's name, and a container nobody labelled: refused,
  // untouched.
  out = run("instance.provision", provision("korvo-t1", "dep-2"));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "container korvo-t1 exists but belongs to another deployment");
  EXPECT_EQ(docker.inspect("{{index .Config.Labels \"korvo-cluster.deployment-id\"}}", "korvo-t1"),
            "dep-1");
  ASSERT_EQ(docker.docker({"create", "--name", "stranger", kImage}).exitCode, 0);
  out = run("instance.provision", provision("stranger", "dep-3"));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "container stranger exists but belongs to another deployment");

  // Unprovision keeps the data volume unless asked to purge it.
  const auto volumes = [&] { return docker.docker({"volume", "ls", "-q"}).out; };
  out = run("instance.unprovision", {{"runtime_name", jsonString("korvo-t1")}});
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.text, R"({"data_purged":false,"removed":true,"runtime_name":"korvo-t1"})");
  EXPECT_NE(docker.docker({"inspect", "korvo-t1"}).exitCode, 0);
  EXPECT_EQ(volumes(), "korvo-t1-data\n");

  out = run("instance.provision", provision("korvo-t1", "dep-4"));
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_NE(out.text.find(R"("reused":false)"), std::string::npos);
  out = run("instance.unprovision",
            {{"runtime_name", jsonString("korvo-t1")}, {"purge_data", "true"}});
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.text, R"({"data_purged":true,"removed":true,"runtime_name":"korvo-t1"})");
  EXPECT_EQ(volumes(), "");

  // A container of the name goes whoever made it; a name without one
  // still reports removal.
  out = run("instance.unprovision", {{"runtime_name", jsonString("stranger")}});
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_NE(docker.docker({"inspect", "stranger"}).exitCode, 0);
  out = run("instance.unprovision", {{"runtime_name", jsonString("never-made")}});
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.text, R"({"data_purged":false,"removed":true,"runtime_name":"never-made"})");
}

// Docker takes an ID or its prefix wherever it takes a name; an
// unprovision reaches only the container of exactly that name. The names
// here are made of an existing container's ID, whole or in part, and a
// dot that must not match any other character.
TEST(DockerProvisionTest, UnprovisionRemovesOnlyTheContainerOfThatName) {
  PrivateDocker docker;
  if (const std::string why = docker.start(); !why.empty()) {
    GTEST_SKIP() << "no private Docker daemon: " << why;
  }
  ASSERT_TRUE(docker.importImage(kImage, {}, R"(CMD ["/bin/busybox", "sleep", "3600"])"));
  const Config config = provisioner(docker);
  const auto unprovision = [&](const std::string& name) {
    auto out =
        executeCommand(Context::background().withTimeout(120s), config,
                       command("instance.unprovision", {{"runtime_name", jsonString(name)}}));
    EXPECT_FALSE(out.error) << name << ": " << out.error->message();
    EXPECT_EQ(out.text, R"({"data_purged":false,"removed":true,"runtime_name":")" + name + "\"}")
        << name;
  };
  const auto exists = [&](const std::string& nameOrID) {
    return docker.docker({"inspect", "--type", "container", nameOrID}).exitCode == 0;
  };

  ASSERT_EQ(docker.docker({"run", "--detach", "--name", "bystander", kImage}).exitCode, 0);
  const std::string id = docker.inspect("{{.Id}}", "bystander");
  ASSERT_EQ(id.size(), 64u);
  for (const std::string& name : {id.substr(0, 12), id.substr(0, 1), id}) {
    unprovision(name);
    EXPECT_TRUE(exists(id)) << name;
  }
  EXPECT_EQ(docker.inspect("{{.State.Running}}", id), "true");

  // A container named by eight of the bystander's digits goes, by its own ID.
  const std::string hexName = id.substr(0, 8);
  const auto created = docker.docker({"create", "--name", hexName, kImage});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  const std::string hexID(trimSpace(created.out));
  ASSERT_EQ(hexID.size(), 64u);
  unprovision(hexName);
  EXPECT_FALSE(exists(hexID));
  EXPECT_TRUE(exists(id));

  ASSERT_EQ(docker.docker({"create", "--name", "axb", kImage}).exitCode, 0);
  unprovision("a.b");
  EXPECT_TRUE(exists("axb"));
  ASSERT_EQ(docker.docker({"create", "--name", "a.b", kImage}).exitCode, 0);
  unprovision("a.b");
  EXPECT_FALSE(exists("a.b"));
  EXPECT_TRUE(exists("axb"));
}

// A provision, too, looks only at the container of exactly the runtime
// name. Each name here is twelve digits of another object's ID: a running
// container without labels, a stopped one labelled with the very
// deployment asked for, and the node image. None of them is refused as
// another deployment's, reused, started or changed; each name gets a
// container of its own, which a second provision reuses.
TEST(DockerProvisionTest, ProvisionLooksOnlyAtTheContainerOfThatName) {
  PrivateDocker docker;
  if (const std::string why = docker.start(); !why.empty()) {
    GTEST_SKIP() << "no private Docker daemon: " << why;
  }
  ASSERT_TRUE(docker.importImage(kImage, {}, R"(CMD ["/bin/busybox", "sleep", "3600"])"));
  Config config = provisioner(docker);
  config.ControllerEndpoint = "http://127.0.0.1:8090";
  const auto provisionAs = [&](const std::string& name, const std::string& deployment) {
    return executeCommand(Context::background().withTimeout(120s), config,
                          command("instance.provision", provision(name, deployment)));
  };
  // What a provision must leave as it was: a container's state and
  // labels, an image's ID and labels.
  const auto describe = [&](const std::string& type, const std::string& id) {
    const std::string format = type == "container" ? "{{.State.Status}} {{json .Config.Labels}}"
                                                   : "{{.Id}} {{json .Config.Labels}}";
    return std::string(
        trimSpace(docker.docker({"inspect", "--type", type, "--format", format, id}).out));
  };

  ASSERT_EQ(docker.docker({"run", "--detach", "--name", "bystander", kImage}).exitCode, 0);
  const auto owned =
      docker.docker({"create", "--name", "owned", "--label", "korvo-cluster.managed=true",
                     "--label", "korvo-cluster.deployment-id=dep-1", kImage});
  ASSERT_EQ(owned.exitCode, 0) << owned.err;
  const std::string imageID(
      trimSpace(docker.docker({"image", "inspect", "--format", "{{.Id}}", kImage}).out));
  ASSERT_TRUE(imageID.starts_with("sha256:")) << imageID;
  struct Case {
    std::string what, type, otherID, deployment, before;
  };
  const std::vector<Case> cases{
      {"unlabelled container", "container", docker.inspect("{{.Id}}", "bystander"), "dep-9",
       "running {}"},
      {"container of the same deployment", "container", docker.inspect("{{.Id}}", "owned"), "dep-1",
       R"(created {"korvo-cluster.deployment-id":"dep-1","korvo-cluster.managed":"true"})"},
      {"image", "image", imageID.substr(7), "dep-9", imageID + " null"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.otherID.size(), 64u) << c.what;
    ASSERT_EQ(describe(c.type, c.otherID), c.before) << c.what;
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = c.otherID.substr(0, 12);
    auto out = provisionAs(name, c.deployment);
    ASSERT_FALSE(out.error) << out.error->message();
    const std::string id = docker.inspect("{{.Id}}", name);
    ASSERT_EQ(id.size(), 64u);
    EXPECT_NE(id, c.otherID);
    EXPECT_EQ(out.text,
              R"({"container_id":")" + id + R"(","reused":false,"runtime_name":")" + name + "\"}");
    EXPECT_EQ(docker.inspect("{{index .Config.Labels \"korvo-cluster.deployment-id\"}}", id),
              c.deployment);

    out = provisionAs(name, c.deployment);
    ASSERT_FALSE(out.error) << out.error->message();
    EXPECT_EQ(out.text,
              R"({"container_id":")" + id + R"(","reused":true,"runtime_name":")" + name + "\"}");
  }
  for (const auto& c : cases) EXPECT_EQ(describe(c.type, c.otherID), c.before) << c.what;
}

}  // namespace
}  // namespace korvo::agent
