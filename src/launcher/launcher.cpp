/*
 * Turns environment settings into two command lines, runs the relay and the agent as child
 * processes, and ends both when either one ends or a stop arrives. launcherMain builds the plan
 * with planLaunch and hands it to runControllerRuntime, which starts the relay and then the agent.
 * One waiter thread per child reports its end through a shared ResultQueue, and the first report,
 * or the stop, decides the error returned. Both children are waited for before that error goes
 * back, and launcherMain maps it to the exit status.
 */
#include "launcher/launcher.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/process.h"
#include "base/signals.h"
#include "base/strings.h"

namespace korvo::launcher {
namespace {

constexpr std::string_view kRelayName = "Controller Relay";
constexpr std::string_view kAgentName = "Controller Agent";
constexpr std::string_view kDefaultState = "/var/lib/korvo-cluster/controller-agent.json";
constexpr std::string_view kRelayState = "/var/lib/korvo-cluster/relay-state.json";

// What a waiter reports when its child ends: the child's name and how it
// ended (nothing after exit status 0).
struct ChildResult {
  // A view of one of the name constants above, which live as long as the program.
  std::string_view name;
  std::optional<Error> err;
};

// Room for both reports, so a waiter never blocks on a reader that has
// stopped reading.
class ResultQueue {
 public:
  void push(ChildResult r) {
    {
      std::lock_guard lock(mu_);
      results_.push_back(std::move(r));
    }
    cv_.notify_all();
  }
  void wake() { cv_.notify_all(); }

  // The next result, or nothing once `stop` has ended: after a signal, a
  // child that ended meanwhile (killed by it, most likely) is no failure.
  std::optional<ChildResult> next(const Context& stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !results_.empty() || stop.done(); });
    // The stop is checked before the queue, and a report already waiting is left in place. The
    // caller relies on this: after an empty result it still has both reports to take.
    if (stop.done()) return std::nullopt;
    ChildResult r = std::move(results_.front());
    results_.pop_front();
    return r;
  }
  // Pays no heed to a stop and blocks until a report is there. Call it only while a waiter still
  // owes one, or it waits forever.
  ChildResult take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !results_.empty(); });
    ChildResult r = std::move(results_.front());
    results_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChildResult> results_;
};

// Flag and value pairs as one argument list.
std::vector<std::string> flags(
    std::initializer_list<std::pair<std::string_view, std::string>> pairs) {
  std::vector<std::string> out;
  for (const auto& [flag, value] : pairs) {
    // An empty value still becomes an argument of its own, so each pair adds exactly two entries
    // and a flag never takes the next flag as its value.
    out.emplace_back(flag);
    out.push_back(value);
  }
  return out;
}

Result<BoundChild> startChild(const Context& ctx, const std::string& path,
                              const std::vector<std::string>& args, std::string_view name) {
  SpawnSpec spec;
  spec.path = path;
  // By convention argv[0] is the program itself, so the child finds its flags from argv[1] on.
  spec.argv.push_back(path);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdoutFd = SpawnSpec::kInherit;
  spec.stderrFd = SpawnSpec::kInherit;
  // Both children inherit our environment whole: the agent enrolls with
  // the token it holds.
  spec.passEnrollmentToken = true;
  auto child = BoundChild::start(ctx, spec);
  if (!child) return fail(child.error().wrap("start " + std::string(name)));
  return child;
}

}  // namespace

Result<LaunchPlan> planLaunch(const Getenv& getenv) {
  // An unset variable, an empty one and one of blanks alone all come out as the empty string, so "
  // " for KORVO_MANAGER fails as "KORVO_MANAGER is required".
  const auto value = [&getenv](const std::string& name) {
    return std::string(trimSpace(getenv(name).value_or("")));
  };
  // Filled in the order of the names below, which the fixed indexes later depend on: 3 is the
  // token, 4 the endpoint, 5 the deployment ID. The first name without a value ends the planning.
  std::vector<std::string> required;
  for (const char* name :
       {"KORVO_MANAGER", "KORVO_CLUSTER", "KORVO_HOSTNAME", "KORVO_ENROLLMENT_TOKEN",
        "KORVO_CONTROLLER_ENDPOINT", "KORVO_DEPLOYMENT_ID"}) {
    required.push_back(value(name));
    if (required.back().empty()) return fail(std::string(name) + " is required");
  }
  // These references are taken only after the loop, since a growing vector may move its strings.
  // The token, required[3], is checked but never put on a command line; the agent reads it from
  // its environment.
  const std::string& manager = required[0];
  const std::string& cluster = required[1];
  const std::string& hostname = required[2];
  const auto valueOr = [&value](const std::string& name, std::string_view fallback) {
    std::string v = value(name);
    return v.empty() ? std::string(fallback) : v;
  };
  const std::string state = valueOr("KORVO_CONTROLLER_STATE", kDefaultState);
  const std::string tlsCA = value("KORVO_TLS_CA");
  const std::string serverName = value("KORVO_TLS_SERVER_NAME");
  const std::string trustKey = value("KORVO_ARTIFACT_TRUST_KEY");
  // Exactly "1": a blank before it, or "true", does not switch it on.
  const bool mtls = getenv("KORVO_REQUIRE_MTLS").value_or("") == "1";

  LaunchPlan plan;
  auto& relay = plan.relayArgs;
  // The relay is given the agent's state path as well as a separate state file of its own. Both
  // argument lists use the same `state` value, so an override of KORVO_CONTROLLER_STATE reaches
  // both children.
  relay = flags({{"--listen", valueOr("KORVO_CONTROLLER_LISTEN", ":8090")},
                 {"--upstream", manager},
                 {"--scope-cluster", valueOr("KORVO_CONTROLLER_SCOPE", cluster)},
                 {"--controller-agent-state", state},
                 {"--state", std::string(kRelayState)}});
  if (!tlsCA.empty()) relay.insert(relay.end(), {"--upstream-tls-ca", tlsCA});
  if (!serverName.empty()) relay.insert(relay.end(), {"--upstream-tls-server-name", serverName});
  if (mtls) relay.insert(relay.end(), {"--require-upstream-mtls", "--upstream-agent-state", state});

  auto& agent = plan.agentArgs;
  // Blank optional settings fall back here as well: a KORVO_CONTROLLER_CAPACITY of " " yields
  // "10000", while " 500 " yields "500". The number itself is not checked here.
  agent = flags({{"--manager", manager},
                 {"--cluster", cluster},
                 {"--role", "controller"},
                 {"--hostname", hostname},
                 {"--state", state},
                 {"--deployment-id", required[5]},
                 {"--controller-endpoint", required[4]},
                 {"--controller-capacity", valueOr("KORVO_CONTROLLER_CAPACITY", "10000")},
                 {"--heartbeat", "5s"},
                 // The relay serves its metrics on KORVO_METRICS_LISTEN, from the
                 // environment both children inherit; the agent's listener has an
                 // address of its own (off when unset), since two cannot share one.
                 {"--metrics-listen", value("KORVO_AGENT_METRICS_LISTEN")}});
  if (!tlsCA.empty()) agent.insert(agent.end(), {"--tls-ca", tlsCA});
  if (!serverName.empty()) agent.insert(agent.end(), {"--tls-server-name", serverName});
  if (mtls) agent.push_back("--require-mtls");
  if (!trustKey.empty()) agent.insert(agent.end(), {"--artifact-trust-key", trustKey});
  return plan;
}

Error runControllerRuntime(const Context& stop, const LaunchPlan& plan, const ChildPaths& paths) {
  // Ending `children` kills whichever child still runs: a signal ends it
  // through `stop`, the end of either child ends it directly.
  const Context children = stop.child();
  auto relay = startChild(children, paths.relay, plan.relayArgs, kRelayName);
  if (!relay) return relay.error();
  auto agent = startChild(children, paths.agent, plan.agentArgs, kAgentName);
  if (!agent) {
    // The relay is already running when the agent fails to start, so it is cancelled and waited
    // for; the agent's error is the one reported.
    children.cancel();
    (void)relay->wait();
    return agent.error();
  }

  // Declared after the children and before the waiters. Locals are destroyed in reverse, so the
  // jthreads join while the queue and the children they refer to still exist.
  ResultQueue results;
  const auto waiter = [&results](BoundChild& child, std::string_view name) {
    return std::jthread([&results, &child, name] {
      // Each waiter pushes exactly one report, once its child has ended. The takes below count on
      // two reports in total.
      results.push({name, child.wait().waitError()});
    });
  };
  std::jthread relayWaiter = waiter(*relay, kRelayName);
  std::jthread agentWaiter = waiter(*agent, kAgentName);
  // A stop puts nothing in the queue by itself, so the sleeping reader is woken to look at the
  // stop again.
  ContextRegistration onStop = stop.onDone([&results] { results.wake(); });

  const std::optional<ChildResult> first = results.next(stop);
  // Needed before the takes below: when one child ends by itself, the other would otherwise run on
  // and its report would never come.
  children.cancel();
  onStop.reset();
  // Nothing was removed from the queue on a stop, so two reports are due. In the other case
  // `first` was one of them, and a single take is left.
  if (!first) {
    (void)results.take();
    (void)results.take();
    return *stop.err();
  }
  (void)results.take();  // the other child, killed just now
  const std::string name(first->name);
  // Any end without a stop is an error, even exit status 0: that gives "Controller Relay stopped
  // unexpectedly", while a failure gives "Controller Relay stopped: " and its reason.
  if (first->err) return Error::wrapping(*first->err, name + " stopped: " + first->err->message());
  return Error(name + " stopped unexpectedly");
}

// The defaults in this text are written out by hand; change them together with those in planLaunch
// and kDefaultState.
const char kUsage[] =
    "Usage of korvo-controller-runtime:\n"
    "  korvo-controller-runtime starts /usr/local/bin/korvo-cluster-host (the\n"
    "  Controller Relay) and /usr/local/bin/korvo-agent --role controller (the\n"
    "  Controller Agent) and ends both when either ends. It takes no flags: its\n"
    "  settings come from the environment.\n"
    "\n"
    "Required:\n"
    "  KORVO_MANAGER\n"
    "    \tManager URL, the relay's parent and the agent's\n"
    "  KORVO_CLUSTER\n"
    "    \tcluster ID\n"
    "  KORVO_HOSTNAME\n"
    "    \tthe controller's hostname\n"
    "  KORVO_ENROLLMENT_TOKEN\n"
    "    \tenrollment token, read by the agent from its environment\n"
    "  KORVO_CONTROLLER_ENDPOINT\n"
    "    \tthe stable URL the relay is reached at by the nodes\n"
    "  KORVO_DEPLOYMENT_ID\n"
    "    \tthe controller's deployment ID\n"
    "\n"
    "Optional:\n"
    "  KORVO_CONTROLLER_STATE\n"
    "    \tthe agent's state file (default "
    "\"/var/lib/korvo-cluster/controller-agent.json\")\n"
    "  KORVO_CONTROLLER_LISTEN\n"
    "    \tthe relay's listen address (default \":8090\")\n"
    "  KORVO_CONTROLLER_SCOPE\n"
    "    \tthe relay's cluster subtree (default KORVO_CLUSTER)\n"
    "  KORVO_CONTROLLER_CAPACITY\n"
    "    \tmaximum active node leases (default 10000)\n"
    "  KORVO_TLS_CA\n"
    "    \tCA bundle used to verify the Manager\n"
    "  KORVO_TLS_SERVER_NAME\n"
    "    \tthe Manager's TLS server name, when it differs from the URL's\n"
    "  KORVO_REQUIRE_MTLS\n"
    "    \texactly 1: mutual TLS towards the Manager for both\n"
    "  KORVO_ARTIFACT_TRUST_KEY\n"
    "    \tthe agent's artifact trust key, key-id=base64-public-key\n"
    "  KORVO_METRICS_LISTEN\n"
    "    \tthe relay's Prometheus metrics address (off when empty)\n"
    "  KORVO_AGENT_METRICS_LISTEN\n"
    "    \tthe agent's Prometheus metrics address (off when empty)\n";

int launcherMain(int argc, char** argv) {
  if (argc > 1) {
    // Only the first argument is looked at, and one that is not a help flag does not keep the
    // runtime from starting.
    const std::string_view first = argv[1];
    if (first == "-h" || first == "-help" || first == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  const Context stop = Context::background().child();
  SignalCanceller signals(stop);
  // Copies the value out of the environment and keeps unset apart from empty, though planLaunch
  // treats the two alike.
  const Getenv getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  auto plan = planLaunch(getenv);
  // There is no success value: runControllerRuntime returns an Error on every path. When planning
  // fails, no child is started and the planning error is printed instead.
  const Error err = plan ? runControllerRuntime(stop, *plan) : plan.error();
  // An ordered stop counts as a normal end, so it exits with 0 and prints nothing.
  if (err.is(kCanceled)) return 0;
  std::fprintf(stderr, "%s\n", err.message().c_str());
  return 1;
}

}  // namespace korvo::launcher
