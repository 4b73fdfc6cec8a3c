#include "agent/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace korvo::agent {
namespace {

StartupEnv fakeEnv(std::map<std::string, std::string> vars) {
  StartupEnv env;
  env.getenv = [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.hostname = "host-a";
  return env;
}

struct Parsed {
  ConfigOutcome outcome;
  std::string err;
};

Parsed parse(std::vector<std::string> args, std::map<std::string, std::string> vars = {}) {
  Parsed p;
  p.outcome = parseConfig(args, fakeEnv(std::move(vars)), p.err);
  return p;
}

TEST(AgentConfigTest, DefaultsAndEnvironment) {
  test::TempDir tmp;
  auto p = parse({"--state", tmp.file("agent.json")});
  ASSERT_TRUE(p.outcome.config) << p.err;
  const Config& c = *p.outcome.config;
  EXPECT_EQ(c.Manager, "http://127.0.0.1:8080");
  EXPECT_EQ(c.ClusterID, "shanghai-lab");
  EXPECT_EQ(c.Role, "node");
  EXPECT_EQ(c.Hostname, "host-a");
  EXPECT_EQ(c.EnrollmentToken, "");
  EXPECT_EQ(c.Heartbeat, std::chrono::seconds(15));
  EXPECT_EQ(c.CommandTimeout, std::chrono::minutes(2));
  EXPECT_EQ(c.ControllerCapacity, 10000);
  EXPECT_EQ(c.ProvisionImage, "korvo-cluster-korvo-node:real");
  EXPECT_EQ(c.ArtifactKey, "");
  EXPECT_EQ(p.err, "");

  EXPECT_EQ(parse({}, {{"KORVO_ENROLLMENT_TOKEN", "  tok-1 \n"}}).outcome.config->EnrollmentToken,
            "tok-1");
  EXPECT_EQ(parse({"-token", "flag"}, {{"KORVO_ENROLLMENT_TOKEN", "env"}})
                .outcome.config->EnrollmentToken,
            "flag");
}

TEST(AgentConfigTest, TrustKeyFromFlagEnvironmentOrFileBesideState) {
  test::TempDir tmp;
  const std::string state = tmp.file("agent.json");
  test::writeTextFile(tmp.file("artifact-trust-key"), "\n file-key=AAAA \n");
  EXPECT_EQ(parse({"-state", state}).outcome.config->ArtifactKey, "file-key=AAAA");
  EXPECT_EQ(parse({"-state", state}, {{"KORVO_ARTIFACT_TRUST_KEY", " env-key=BBBB "}})
                .outcome.config->ArtifactKey,
            "env-key=BBBB");
  EXPECT_EQ(parse({"-state", state, "-artifact-trust-key", " flag-key=CCCC"},
                  {{"KORVO_ARTIFACT_TRUST_KEY", "env-key=BBBB"}})
                .outcome.config->ArtifactKey,
            "flag-key=CCCC");

  // A missing file is silent; an unreadable one is reported and start-up goes on.
  test::TempDir empty;
  auto missing = parse({"-state", empty.file("agent.json")});
  EXPECT_EQ(missing.err, "");
  ASSERT_EQ(::mkdir(empty.file("artifact-trust-key").c_str(), 0700), 0);
  auto unreadable = parse({"-state", empty.file("agent.json")});
  ASSERT_TRUE(unreadable.outcome.config);
  EXPECT_EQ(unreadable.err.rfind("read artifact trust key " + empty.file("artifact-trust-key") + ": ", 0),
            0u)
      << unreadable.err;
}

TEST(AgentConfigTest, ChecksRefuseWithStatusTwo) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-role", "Controller"}, "--role must be node or controller\n"},
      {{"-role", " node"}, "--role must be node or controller\n"},
      {{"-controller-tls-server-name", "ctrl"},
       "controller endpoint flags require --role controller\n"},
      {{"-controller-endpoint", " "}, "controller endpoint flags require --role controller\n"},
      {{"-role", "controller", "-docker-provisioner"},
       "--docker-provisioner requires --role controller and --controller-endpoint\n"},
      {{"-role", "controller", "-docker-provisioner", "-controller-endpoint", "  "},
       "--docker-provisioner requires --role controller and --controller-endpoint\n"},
      {{"-heartbeat", "0s"}, "--heartbeat must be positive\n"},
      {{"-heartbeat=-1s"}, "--heartbeat must be positive\n"},
      {{"-artifact-dir="}, "--artifact-dir must not be empty\n"},
      {{"--artifact-dir", ""}, "--artifact-dir must not be empty\n"},
  };
  for (const auto& [args, message] : cases) {
    auto p = parse(args);
    EXPECT_FALSE(p.outcome.config);
    EXPECT_EQ(p.outcome.exitStatus, 2);
    EXPECT_EQ(p.err, message);
  }
  auto ok = parse({"-role", "controller", "-docker-provisioner", "-controller-endpoint",
                   "https://ctrl:8090"});
  ASSERT_TRUE(ok.outcome.config) << ok.err;
  EXPECT_TRUE(ok.outcome.config->DockerProvisioner);

  // Settings whose emptiness means something keep it: no PID or log file,
  // no extension directory (that kind is then unsupported), no data
  // directory (the purge refuses it).
  const std::vector<std::string> emptyAllowed{
      "korvo-pid-file",        "korvo-log-file", "korvo-plugin-dir", "korvo-skill-dir",
      "korvo-application-dir", "korvo-data-dir", "tls-ca",           "deployment-id"};
  for (const auto& flag : emptyAllowed) {
    auto p = parse({"--" + flag + "="});
    EXPECT_TRUE(p.outcome.config) << flag << ": " << p.err;
  }
}

// The metrics listener: off when empty; a loopback address, or any other
// IP address written out, is taken (from the flag or the environment);
// an address without a host (every address, elsewhere) or with a name is
// refused rather than guessed at.
TEST(AgentConfigTest, MetricsListenAddress) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string listen;  // what the agent serves on; empty when refused
    bool loopback = false;
    std::string err;
  };
  const Case cases[] = {
      {{}, {}, "", false, ""},
      {{"-metrics-listen", "127.0.0.1:9101"}, {}, "127.0.0.1:9101", true, ""},
      {{"-metrics-listen", "[::1]:0"}, {}, "[::1]:0", true, ""},
      {{}, {{"KORVO_METRICS_LISTEN", "127.0.0.2:9101"}}, "127.0.0.2:9101", true, ""},
      {{"-metrics-listen", "127.0.0.1:1"}, {{"KORVO_METRICS_LISTEN", "127.0.0.2:2"}},
       "127.0.0.1:1", true, ""},
      {{"-metrics-listen", "10.1.2.3:9101"}, {}, "10.1.2.3:9101", false, ""},
      {{"-metrics-listen", "0.0.0.0:9101"}, {}, "0.0.0.0:9101", false, ""},
      {{"-metrics-listen", ":9101"}, {}, "", false,
       "--metrics-listen :9101: name the address to serve on (127.0.0.1:PORT or [::1]:PORT for "
       "this host only)\n"},
      {{"-metrics-listen", "localhost:9101"}, {}, "", false,
       "--metrics-listen localhost:9101: the host must be an IP address\n"},
      {{"-metrics-listen", "127.0.0.1"}, {}, "", false,
       "--metrics-listen: listen tcp 127.0.0.1: missing port in address\n"},
      {{"-metrics-listen", "127.0.0.1:99999"}, {}, "", false,
       "--metrics-listen: listen tcp 127.0.0.1:99999: invalid port\n"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args, c.env);
    EXPECT_EQ(p.err, c.err) << c.listen;
    if (!c.err.empty()) {
      EXPECT_FALSE(p.outcome.config);
      EXPECT_EQ(p.outcome.exitStatus, 2);
      continue;
    }
    ASSERT_TRUE(p.outcome.config) << p.err;
    EXPECT_EQ(p.outcome.config->MetricsListen, c.listen);
    if (!c.listen.empty()) {
      EXPECT_EQ(isLoopbackListen(c.listen), c.loopback) << c.listen;
    }
  }
}

TEST(AgentConfigTest, HelpAndBadFlags) {
  auto help = parse({"-help"});
  EXPECT_FALSE(help.outcome.config);
  EXPECT_EQ(help.outcome.exitStatus, 0);
  EXPECT_NE(help.err.find("  -heartbeat duration\n    \theartbeat interval (default 15s)\n"),
            std::string::npos);
  EXPECT_NE(help.err.find("  -hostname string\n    \tnode hostname (default \"host-a\")\n"),
            std::string::npos);
  auto bad = parse({"-heartbeat", "soon"});
  EXPECT_EQ(bad.outcome.exitStatus, 2);
  EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')),
            "invalid value \"soon\" for flag -heartbeat: parse error");
}

}  // namespace
}  // namespace korvo::agent
