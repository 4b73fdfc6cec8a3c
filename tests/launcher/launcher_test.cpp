// The launcher's argument lists, and its supervision of two stand-in
// children (small shell scripts) that record how they were started.
#include "launcher/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <thread>

#include "base/files.h"
#include "support/temp_dir.h"

namespace korvo::launcher {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

Getenv from(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

const Env kRequired{{"KORVO_MANAGER", " https://manager:8443 "},
                    {"KORVO_CLUSTER", "shanghai-lab"},
                    {"KORVO_HOSTNAME", "ctl-1"},
                    {"KORVO_ENROLLMENT_TOKEN", "tok-secret"},
                    {"KORVO_CONTROLLER_ENDPOINT", "https://ctl-1:8090"},
                    {"KORVO_DEPLOYMENT_ID", "dep-9"}};

Env with(const Env& changes) {
  Env env = kRequired;
  for (const auto& [k, v] : changes) env[k] = v;
  return env;
}

const std::string kState = "/var/lib/korvo-cluster/controller-agent.json";
const Args kRelayBase{"--listen",
                      ":8090",
                      "--upstream",
                      "https://manager:8443",
                      "--scope-cluster",
                      "shanghai-lab",
                      "--controller-agent-state",
                      kState,
                      "--state",
                      "/var/lib/korvo-cluster/relay-state.json"};
const Args kAgentBase{"--manager",
                      "https://manager:8443",
                      "--cluster",
                      "shanghai-lab",
                      "--role",
                      "controller",
                      "--hostname",
                      "ctl-1",
                      "--state",
                      kState,
                      "--deployment-id",
                      "dep-9",
                      "--controller-endpoint",
                      "https://ctl-1:8090",
                      "--controller-capacity",
                      "10000",
                      "--heartbeat",
                      "5s",
                      "--metrics-listen",
                      ""};

Args plus(Args base, const Args& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

TEST(LauncherPlanTest, ArgumentListsOverEnvironments) {
  struct Case {
    const char* what;
    Env env;
    Args relay;
    Args agent;
  };
  const std::vector<Case> cases{
      {"defaults", kRequired, kRelayBase, kAgentBase},
      {"mutual TLS", with({{"KORVO_REQUIRE_MTLS", "1"}}),
       plus(kRelayBase, {"--require-upstream-mtls", "--upstream-agent-state", kState}),
       plus(kAgentBase, {"--require-mtls"})},
      {"blank before the 1", with({{"KORVO_REQUIRE_MTLS", " 1"}}), kRelayBase, kAgentBase},
      {"true", with({{"KORVO_REQUIRE_MTLS", "true"}}), kRelayBase, kAgentBase},
      {"CA, server name, mTLS, trust key",
       with({{"KORVO_TLS_CA", " /etc/ca.pem "},
             {"KORVO_TLS_SERVER_NAME", "manager.internal"},
             {"KORVO_REQUIRE_MTLS", "1"},
             {"KORVO_ARTIFACT_TRUST_KEY", "rel=AAAA"}}),
       plus(kRelayBase,
            {"--upstream-tls-ca", "/etc/ca.pem", "--upstream-tls-server-name", "manager.internal",
             "--require-upstream-mtls", "--upstream-agent-state", kState}),
       plus(kAgentBase, {"--tls-ca", "/etc/ca.pem", "--tls-server-name", "manager.internal",
                         "--require-mtls", "--artifact-trust-key", "rel=AAAA"})},
      {"overrides, capacity unchecked",
       with({{"KORVO_CONTROLLER_STATE", "/data/ctl.json"},
             {"KORVO_CONTROLLER_LISTEN", "127.0.0.1:9000"},
             {"KORVO_CONTROLLER_SCOPE", "cn"},
             {"KORVO_CONTROLLER_CAPACITY", "lots"},
             {"KORVO_TLS_SERVER_NAME", "  "}}),
       {"--listen", "127.0.0.1:9000", "--upstream", "https://manager:8443", "--scope-cluster", "cn",
        "--controller-agent-state", "/data/ctl.json", "--state",
        "/var/lib/korvo-cluster/relay-state.json"},
       {"--manager", "https://manager:8443", "--cluster", "shanghai-lab", "--role", "controller",
        "--hostname", "ctl-1", "--state", "/data/ctl.json", "--deployment-id", "dep-9",
        "--controller-endpoint", "https://ctl-1:8090", "--controller-capacity", "lots",
        "--heartbeat", "5s", "--metrics-listen", ""}},
      // The relay reads KORVO_METRICS_LISTEN itself; the agent never takes
      // the same address.
      {"metrics of both", with({{"KORVO_METRICS_LISTEN", "127.0.0.1:9100"},
                                {"KORVO_AGENT_METRICS_LISTEN", " 127.0.0.1:9101 "}}),
       kRelayBase,
       [] {
         Args a = kAgentBase;
         a.back() = "127.0.0.1:9101";
         return a;
       }()},
  };
  for (const auto& c : cases) {
    auto plan = planLaunch(from(c.env));
    ASSERT_TRUE(plan.has_value()) << c.what << ": " << plan.error().message();
    EXPECT_EQ(plan->relayArgs, c.relay) << c.what;
    EXPECT_EQ(plan->agentArgs, c.agent) << c.what;
  }
}

TEST(LauncherPlanTest, FirstMissingVariableInOrder) {
  const Args order{"KORVO_MANAGER",
                   "KORVO_CLUSTER",
                   "KORVO_HOSTNAME",
                   "KORVO_ENROLLMENT_TOKEN",
                   "KORVO_CONTROLLER_ENDPOINT",
                   "KORVO_DEPLOYMENT_ID"};
  EXPECT_EQ(planLaunch(from({})).error().message(), "KORVO_MANAGER is required");
  for (std::size_t i = 0; i < order.size(); ++i) {
    Env env = kRequired;
    env[order[i]] = i % 2 == 0 ? " \t" : "";
    // Every later variable missing as well: the first one is named.
    for (std::size_t j = i + 1; j < order.size(); ++j) env.erase(order[j]);
    auto plan = planLaunch(from(env));
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message(), order[i] + " is required");
  }
}

// Stand-in children: each writes its pid into the directory, then runs
// the given shell text.
class StandIns {
 public:
  std::string child(const std::string& name, const std::string& body) {
    const std::string path = dir_.file(name);
    test::writeTextFile(path, "#!/bin/sh\necho $$ > " + path + ".pid\n" + body + "\n", 0755);
    return path;
  }
  // The pid the child recorded, or -1.
  pid_t pidOf(const std::string& name) {
    auto text = readFile(dir_.file(name + ".pid"));
    return text && !text->empty() ? std::stoi(*text) : -1;
  }
  // Waits until both children have recorded their pids.
  bool waitForBoth() {
    for (int i = 0; i < 2000 && (pidOf("relay") < 0 || pidOf("agent") < 0); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return pidOf("relay") > 0 && pidOf("agent") > 0;
  }

 private:
  test::TempDir dir_;
};

// Once the launcher has returned, both children are gone and reaped: this
// process has no child left, living or dead. (A pid file would not tell:
// a child killed at once may never have written it.)
void expectNoChildLeft(const char* what = "") {
  errno = 0;
  const pid_t left = ::waitpid(-1, nullptr, WNOHANG);
  EXPECT_TRUE(left == -1 && errno == ECHILD) << what << ": waitpid gave " << left;
}

LaunchPlan plan() { return *planLaunch(from(kRequired)); }

TEST(LauncherRunTest, EitherChildEndingEndsTheOther) {
  struct Case {
    const char* what;
    std::string relayBody, agentBody;
    std::string error;
  };
  const std::vector<Case> cases{
      {"agent fails", "exec sleep 30", "exit 3", "Controller Agent stopped: exit status 3"},
      {"agent exits 0", "exec sleep 30", "exit 0", "Controller Agent stopped unexpectedly"},
      {"relay killed", "kill -9 $$", "exec sleep 30", "Controller Relay stopped: signal: killed"},
  };
  for (const auto& c : cases) {
    StandIns children;
    const ChildPaths paths{children.child("relay", c.relayBody),
                           children.child("agent", c.agentBody)};
    const auto started = std::chrono::steady_clock::now();
    const Error err = runControllerRuntime(Context::background().child(), plan(), paths);
    EXPECT_EQ(err.message(), c.error) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.what;
    expectNoChildLeft(c.what);
  }
}

TEST(LauncherRunTest, StartFailures) {
  StandIns children;
  const std::string relay = children.child("relay", "exec sleep 30");
  Error err = runControllerRuntime(Context::background().child(), plan(),
                                   {"/nonexistent/korvo-cluster-host", relay});
  EXPECT_EQ(err.message(),
            "start Controller Relay: fork/exec /nonexistent/korvo-cluster-host: No such file or "
            "directory");
  err = runControllerRuntime(Context::background().child(), plan(),
                             {relay, "/nonexistent/korvo-agent"});
  EXPECT_EQ(
      err.message(),
      "start Controller Agent: fork/exec /nonexistent/korvo-agent: No such file or directory");
  // The relay was killed and reaped before the launcher gave up.
  expectNoChildLeft();
}

TEST(LauncherRunTest, StopKillsBothAndIsTheCancellation) {
  StandIns children;
  const ChildPaths paths{children.child("relay", "exec sleep 30"),
                         children.child("agent", "exec sleep 30")};
  const Context stop = Context::background().child();
  std::jthread signal([&] {
    EXPECT_TRUE(children.waitForBoth());
    stop.cancel();
  });
  const Error err = runControllerRuntime(stop, plan(), paths);
  EXPECT_TRUE(err.is(kCanceled)) << err.message();
  expectNoChildLeft();
}

}  // namespace
}  // namespace korvo::launcher
