// The supervisor loop in this process against korvo-dev-manager, with its
// waits recorded instead of slept.
#include <gtest/gtest.h>

#include <mutex>

#include "agent/supervisor.h"
#include "support/dev_manager.h"
#include "support/temp_dir.h"

namespace korvo::agent {
namespace {

using namespace std::chrono_literals;

Config configFor(const std::string& manager, const std::string& statePath) {
  StartupEnv env;
  env.getenv = [](const std::string&) { return std::nullopt; };
  env.hostname = "test-host";
  const std::vector<std::string> args{"--manager", manager, "--state", statePath,
                                      "--token", "dev-token", "--allow-non-root"};
  std::string err;
  auto parsed = parseConfig(args, env, err);
  EXPECT_TRUE(parsed.config) << err;
  return parsed.config.value_or(Config{});
}

// Sessions that fail at once wait 1, 2, 4, ... 60 seconds (here with no
// spread), the endpoint list being the Manager alone.
TEST(SupervisorTest, FailingSessionsBackOffToSixtySeconds) {
  test::DevManager manager;
  ASSERT_TRUE(manager.started());
  ASSERT_TRUE(manager.setFaults(R"({"connect_status":500})").has_value());
  test::TempDir tmp;
  const Config config = configFor(manager.url(), tmp.file("agent.json"));
  const Context root = Context::background().child();
  std::mutex mu;
  std::vector<Duration> waits;
  SupervisorOptions options;
  options.spread = [] { return Duration(0); };
  options.wait = [&](const Context& ctx, Duration d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
    if (waits.size() == 8) ctx.cancel();
    return !ctx.done();
  };
  // The root is cancelled by the eighth wait through the context it is given.
  auto ended = runSupervisor(root, config, options);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(isError(ended.error(), kCanceled));
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
}

}  // namespace
}  // namespace korvo::agent
