// korvo-controller-runtime as built, with the children at their installed
// paths: each run happens in a private mount namespace in which
// /usr/local/bin holds the programs under test and /var/lib is an empty
// file system of its own, so nothing of the host is touched.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/files.h"
#include "protocol/agent_state.h"
#include "support/agent_process.h"
#include "support/dev_manager.h"
#include "support/private_docker.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNamespaceScript =
    "mount -t tmpfs tmpfs /usr/local/bin && mount -t tmpfs tmpfs /var/lib && "
    "ln -s \"$1\" /usr/local/bin/korvo-cluster-host && ln -s \"$2\" /usr/local/bin/korvo-agent && "
    "exec \"$3\"";

bool namespacesWork() {
  static const bool works =
      ::geteuid() == 0 &&
      test::runProgram("/usr/bin/unshare", {"--mount", "--propagation", "private", "true"})
              .exitCode == 0;
  return works;
}

// Every variable the launcher reads, cleared, then `env` on top.
test::EnvChanges launcherEnv(const test::EnvChanges& env) {
  test::EnvChanges all;
  for (const char* name :
       {"KORVO_MANAGER", "KORVO_CLUSTER", "KORVO_HOSTNAME", "KORVO_ENROLLMENT_TOKEN",
        "KORVO_CONTROLLER_ENDPOINT", "KORVO_DEPLOYMENT_ID", "KORVO_CONTROLLER_STATE",
        "KORVO_CONTROLLER_LISTEN", "KORVO_CONTROLLER_SCOPE", "KORVO_CONTROLLER_CAPACITY",
        "KORVO_TLS_CA", "KORVO_TLS_SERVER_NAME", "KORVO_REQUIRE_MTLS",
        "KORVO_ARTIFACT_TRUST_KEY"}) {
    all[name] = std::nullopt;
  }
  for (const auto& [k, v] : env) all[k] = v;
  return all;
}

std::unique_ptr<test::ChildProcess> startLauncher(const test::EnvChanges& env,
                                                  const std::string& relay,
                                                  const std::string& agent) {
  return std::make_unique<test::ChildProcess>(
      "/usr/bin/unshare",
      std::vector<std::string>{"--mount", "--propagation", "private", "/bin/sh", "-c",
                               kNamespaceScript, "sh", relay, agent,
                               test::program("korvo-controller-runtime")},
      launcherEnv(env));
}

// The processes whose parent is `pid`.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold spaces and parentheses.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == pid) out.push_back(std::stoi(name));
  }
  return out;
}

// A loopback port nothing listens on at the moment: the relay's address
// must be known before it starts, since the controller agent advertises it
// to the Manager, which hands it to the nodes.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

const test::EnvChanges kRequired{{"KORVO_MANAGER", "http://127.0.0.1:9"},
                                 {"KORVO_CLUSTER", "shanghai-lab"},
                                 {"KORVO_HOSTNAME", "ctl-test"},
                                 {"KORVO_ENROLLMENT_TOKEN", "tok-secret"},
                                 {"KORVO_CONTROLLER_ENDPOINT", "http://127.0.0.1:9"},
                                 {"KORVO_DEPLOYMENT_ID", "dep-ctl"}};

TEST(ControllerRuntimeTest, MissingVariableStartsNothing) {
  test::EnvChanges env = kRequired;
  env["KORVO_DEPLOYMENT_ID"] = "  ";
  auto r = test::runProgram(test::program("korvo-controller-runtime"), {}, launcherEnv(env));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "KORVO_DEPLOYMENT_ID is required\n");
  EXPECT_EQ(r.out, "");
  r = test::runProgram(test::program("korvo-controller-runtime"), {}, launcherEnv({}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "KORVO_MANAGER is required\n");
}

// -h, -help and --help list the settings on standard output, whatever the
// environment holds, and start nothing.
TEST(ControllerRuntimeTest, HelpListsTheSettings) {
  for (const std::string flag : {"-h", "-help", "--help"}) {
    auto r = test::runProgram(test::program("korvo-controller-runtime"), {flag}, launcherEnv({}));
    EXPECT_EQ(r.exitCode, 0) << flag;
    EXPECT_EQ(r.err, "") << flag;
    EXPECT_TRUE(r.out.starts_with("Usage of korvo-controller-runtime:\n")) << r.out;
    for (const std::string name : {"KORVO_MANAGER", "KORVO_DEPLOYMENT_ID", "KORVO_METRICS_LISTEN",
                                   "KORVO_AGENT_METRICS_LISTEN"}) {
      EXPECT_NE(r.out.find("\n  " + name + "\n"), std::string::npos) << name;
    }
  }
}

// Stand-in children record their arguments and the token they see; the
// token is in the environment only. SIGTERM ends everything with status 0
// and no output.
TEST(ControllerRuntimeTest, ChildrenAtInstalledPathsAndSignal) {
  if (!namespacesWork()) GTEST_SKIP() << "needs root and mount namespaces (unshare)";
  test::TempDir tmp;
  const auto standIn = [&](const std::string& name) {
    const std::string path = tmp.file(name);
    test::writeTextFile(path,
                        "#!/bin/sh\n{ echo \"$0\"; printf '%s\\n' \"$@\"; "
                        "echo \"token=$KORVO_ENROLLMENT_TOKEN\"; } > " +
                            path + ".record\nexec sleep 60\n",
                        0755);
    return path;
  };
  test::EnvChanges env = kRequired;
  env["KORVO_REQUIRE_MTLS"] = "1";
  auto launcher = startLauncher(env, standIn("relay"), standIn("agent"));
  const auto recorded = [&](const std::string& name) {
    return readFile(tmp.file(name + ".record")).value_or("");
  };
  ASSERT_TRUE(test::DevManager::waitFor(
      [&] {
        return recorded("relay").find("token=") != std::string::npos &&
               recorded("agent").find("token=") != std::string::npos;
      },
      20s))
      << launcher->err();
  EXPECT_EQ(recorded("relay"),
            "/usr/local/bin/korvo-cluster-host\n--listen\n:8090\n--upstream\nhttp://127.0.0.1:9\n"
            "--scope-cluster\nshanghai-lab\n--controller-agent-state\n"
            "/var/lib/korvo-cluster/controller-agent.json\n--state\n"
            "/var/lib/korvo-cluster/relay-state.json\n--require-upstream-mtls\n"
            "--upstream-agent-state\n/var/lib/korvo-cluster/controller-agent.json\n"
            "token=tok-secret\n");
  EXPECT_EQ(recorded("agent"),
            "/usr/local/bin/korvo-agent\n--manager\nhttp://127.0.0.1:9\n--cluster\nshanghai-lab\n"
            "--role\ncontroller\n--hostname\nctl-test\n--state\n"
            "/var/lib/korvo-cluster/controller-agent.json\n--deployment-id\ndep-ctl\n"
            "--controller-endpoint\nhttp://127.0.0.1:9\n--controller-capacity\n10000\n"
            "--heartbeat\n5s\n--metrics-listen\n\n--require-mtls\ntoken=tok-secret\n");

  const auto children = childrenOf(launcher->pid());
  EXPECT_EQ(children.size(), 2u);
  launcher->signal(SIGTERM);
  const auto r = launcher->wait();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  for (pid_t child : children) EXPECT_TRUE(gone(child)) << child;
}

// The whole controller: korvo-dev-manager with TLS and required mutual
// TLS, the launcher's relay and controller agent, and a node agent that
// enrolls through the relay, which can only reach the Manager with the
// certificate issued to the controller agent. Killing the relay ends the
// launcher with its text and status, and the agent with it.
TEST(ControllerRuntimeTest, ControllerEndToEnd) {
  if (!namespacesWork()) GTEST_SKIP() << "needs root and mount namespaces (unshare)";
  test::DevManager manager(test::DevManagerOptions{.tls = true, .requireMtls = true});
  ASSERT_TRUE(manager.started());
  test::TempDir tmp;
  const std::string state = tmp.file("controller-agent.json");
  test::EnvChanges env = kRequired;
  env["KORVO_MANAGER"] = manager.url();
  env["KORVO_ENROLLMENT_TOKEN"] = "dev-token";
  const std::string relayAddress = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  env["KORVO_CONTROLLER_LISTEN"] = relayAddress;
  env["KORVO_CONTROLLER_ENDPOINT"] = "http://" + relayAddress;
  env["KORVO_CONTROLLER_STATE"] = state;
  env["KORVO_TLS_CA"] = manager.ca();
  env["KORVO_REQUIRE_MTLS"] = "1";
  auto launcher =
      startLauncher(env, test::program("korvo-cluster-host"), test::program("korvo-agent"));
  const std::string listening = "msg=\"korvo-cluster-host listening\"";
  ASSERT_TRUE(launcher->waitForOutput(listening)) << launcher->out() << launcher->err();
  const std::string relayURL = "http://" + relayAddress;
  ASSERT_TRUE(launcher->waitForOutput("msg=\"agent enrolled\"")) << launcher->out();
  const auto controller = protocol::decodeAgentState(readFile(state).value_or(""));
  ASSERT_TRUE(controller.has_value());
  ASSERT_FALSE(controller->DeviceCertificate.empty());

  test::AgentProcess node(test::AgentOptions{relayURL, "", {"--heartbeat", "1s"}});
  ASSERT_TRUE(node.waitForLog("msg=\"agent enrolled\"", 1, 60s)) << node.log() << launcher->out();
  const auto nodeState = protocol::decodeAgentState(readFile(node.statePath()).value_or(""));
  ASSERT_TRUE(nodeState.has_value());
  auto seen = manager.waitForNode(
      nodeState->NodeID, [](const test::DevNode& n) { return n.connected; }, 30s);
  ASSERT_TRUE(seen.has_value()) << node.log();
  EXPECT_EQ(seen->controllerNodeID, controller->NodeID);
  // The relay keeps its node files under the installed state path, inside
  // the launcher's own view of the file system.
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(launcher->pid()) +
                                      "/root/var/lib/korvo-cluster/relay-state.json.d/" +
                                      nodeState->NodeID + ".json"));
  node.stop();

  pid_t relay = -1, agent = -1;
  for (pid_t child : childrenOf(launcher->pid())) {
    const std::string exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe").filename();
    (exe == "korvo-cluster-host" ? relay : agent) = child;
  }
  ASSERT_GT(relay, 0);
  ASSERT_GT(agent, 0);
  ASSERT_EQ(::kill(relay, SIGKILL), 0);
  const auto r = launcher->wait();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Controller Relay stopped: signal: killed\n");
  EXPECT_TRUE(gone(agent));
}

// The controller image definition, built by a private Docker engine on a
// base made here of busybox and the shared libraries the built programs
// need (no registry, no package mirror), runs the launcher as its entry
// point with the programs where the launcher expects them.
TEST(ControllerImageTest, DockerfileBuildsARunnableController) {
  test::PrivateDocker docker;
  if (const std::string why = docker.start(); !why.empty()) {
    GTEST_SKIP() << "no private Docker daemon: " << why;
  }
  const std::vector<std::string> programs{"korvo-controller-runtime", "korvo-cluster-host",
                                          "korvo-agent"};
  std::map<std::string, std::string> libraries;
  for (const auto& name : programs) {
    const auto ldd = test::runProgram("/usr/bin/ldd", {test::program(name)});
    ASSERT_EQ(ldd.exitCode, 0) << ldd.err;
    std::istringstream lines(ldd.out);
    for (std::string word; lines >> word;) {
      if (word.starts_with("/")) libraries[word] = word;
    }
  }
  ASSERT_TRUE(docker.importImage("korvo-base:test", libraries));

  // The build context holds the three programs, without their debug
  // information, and the launcher's manual page.
  const std::string context = docker.dir().file("context");
  std::filesystem::create_directories(context);
  for (const auto& name : programs) {
    const auto stripped =
        test::runProgram("/usr/bin/strip", {"-o", context + "/" + name, test::program(name)});
    ASSERT_EQ(stripped.exitCode, 0) << stripped.err;
  }
  std::filesystem::copy_file(test::program("korvo-controller-runtime.8.gz"),
                             context + "/korvo-controller-runtime.8.gz");
  const auto built = docker.docker(
      {"build", "--quiet", "-f", std::string(KORVO_SOURCE_DIR) + "/packaging/Dockerfile.controller",
       "--build-arg", "BASE=korvo-base:test", "--build-arg", "INSTALL_RUNTIME_LIBS=0", "-t",
       "korvo-controller:test", context});
  ASSERT_EQ(built.exitCode, 0) << built.out << built.err;

  EXPECT_EQ(docker.inspect("{{json .Config.Entrypoint}} {{json .Config.Volumes}}",
                           "korvo-controller:test"),
            R"(["/usr/local/bin/korvo-controller-runtime"] {"/var/lib/korvo-cluster":{}})");
  const auto unset = docker.docker({"run", "--rm", "korvo-controller:test"});
  EXPECT_EQ(unset.exitCode, 1);
  EXPECT_EQ(unset.err, "KORVO_MANAGER is required\n");
  const auto version = docker.docker({"run", "--rm", "--entrypoint", "/usr/local/bin/korvo-agent",
                                      "korvo-controller:test", "--version"});
  EXPECT_EQ(version.out, "0.7.2\n") << version.err;
  const auto relay =
      docker.docker({"run", "--rm", "--entrypoint", "/usr/local/bin/korvo-cluster-host",
                     "korvo-controller:test", "--no-such-flag"});
  EXPECT_EQ(relay.exitCode, 2) << relay.out << relay.err;
}

}  // namespace
}  // namespace korvo
