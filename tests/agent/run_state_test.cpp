#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "agent/convergence/observation.h"
#include "agent/convergence/run_state.h"
#include "base/logger.h"
#include "protocol/messages.h"
#include "support/log_capture.h"

namespace korvo::agent {
namespace {

using namespace std::chrono_literals;

// Whether another thread finds `mu` taken (a thread may not try its own lock).
bool heldElsewhere(std::mutex& mu) {
  return !std::async(std::launch::async, [&mu] {
            if (!mu.try_lock()) return false;
            mu.unlock();
            return true;
          }).get();
}

class RecordingWriter : public ControlWriter {
 public:
  explicit RecordingWriter(ConvergenceGate& gate) : gate_(gate) {}
  Result<void> write(const Context&, const JsonFields&) override {
    return fail("plain write from a convergence job");
  }
  Result<void> writeEvent(const Context&, const JsonFields& body) override {
    events.push_back(encodeFields(body));
    gateHeldDuringReport = gateHeldDuringReport && heldElsewhere(gate_.mu);
    if (failWith) return fail(*failWith);
    return {};
  }
  std::vector<std::string> events;
  std::optional<std::string> failWith;
  bool gateHeldDuringReport = true;

 private:
  ConvergenceGate& gate_;
};

// Records each action and answers with `failWith` as the error when set.
struct FakeService {
  std::vector<std::string> actions;
  std::optional<std::string> failWith;
  std::string output = "service output";
  ServiceControl control() {
    return [this](const Context&, std::string_view action, const Config&) -> CommandOutput {
      actions.emplace_back(action);
      if (failWith) return {output, Error(*failWith)};
      return {output, std::nullopt};
    };
  }
};

using test::LogCapture;

protocol::KorvoInstance instance(std::string desired) {
  protocol::KorvoInstance i;
  i.ID = "inst-1";
  i.DesiredRunState = std::move(desired);
  return i;
}

std::string report(std::string_view process, std::string_view health,
                   std::string_view lastError = "") {
  protocol::InstanceObservation o;
  o.InstanceID = "inst-1";
  o.ProcessState = process;
  o.HealthState = health;
  o.LastError = lastError;
  return encodeFields(protocol::instanceObservationMessage(o));
}

class RunStateTest : public ::testing::Test {
 protected:
  void apply(const std::string& desired) {
    applyDesiredState(Context::background(), writer_, gate_, Config{}, instance(desired),
                      service_.control());
  }
  ConvergenceGate gate_;
  RecordingWriter writer_{gate_};
  FakeService service_;
  LogCapture logs_;
};

TEST_F(RunStateTest, AppliesOnceAndStoresTheWord) {
  struct Case {
    std::string desired, action, process, health;
  };
  for (const Case& c : {Case{"running", "start", "running", "ready"},
                        Case{"stopped", "stop", "stopped", "unknown"},
                        Case{"restart", "start", "running", "ready"},
                        Case{"Stopped", "start", "running", "ready"}}) {
    SCOPED_TRACE(c.desired);
    ConvergenceGate gate;
    RecordingWriter writer(gate);
    FakeService service;
    for (int i = 0; i < 2; ++i) {
      applyDesiredState(Context::background(), writer, gate, Config{}, instance(c.desired),
                        service.control());
    }
    EXPECT_EQ(service.actions, std::vector<std::string>{c.action});
    EXPECT_EQ(writer.events, std::vector<std::string>{report(c.process, c.health)});
    EXPECT_EQ(gate.state, (std::map<std::string, std::string>{{"inst-1", c.desired}}));
    EXPECT_TRUE(writer.gateHeldDuringReport);
  }
}

TEST_F(RunStateTest, FreshGateLeavesEmptyDesiredStateAlone) {
  apply("");
  EXPECT_TRUE(service_.actions.empty());
  EXPECT_TRUE(writer_.events.empty());
  EXPECT_TRUE(gate_.state.empty());
}

TEST_F(RunStateTest, FailureReportsUnhealthyKeepsTheGateAndActsAgain) {
  struct Case {
    std::string desired, action;
    std::optional<std::string> before;  // the gate's entry before the job
  };
  for (const Case& c : {Case{"running", "start", std::nullopt},
                        Case{"stopped", "stop", "running"}}) {
    SCOPED_TRACE(c.desired);
    ConvergenceGate gate;
    if (c.before) gate.state["inst-1"] = *c.before;
    const auto gateBefore = gate.state;
    RecordingWriter writer(gate);
    FakeService service;
    service.failWith = "  \tunit korvo failed: exit status 1\n";
    for (int i = 0; i < 2; ++i) {
      applyDesiredState(Context::background(), writer, gate, Config{}, instance(c.desired),
                        service.control());
    }
    EXPECT_EQ(service.actions, (std::vector<std::string>{c.action, c.action}));
    const std::string failed =
        report("stopped", "unhealthy", "unit korvo failed: exit status 1");
    EXPECT_EQ(writer.events, (std::vector<std::string>{failed, failed}));
    EXPECT_EQ(gate.state, gateBefore);

    service.failWith.reset();
    applyDesiredState(Context::background(), writer, gate, Config{}, instance(c.desired),
                      service.control());
    EXPECT_EQ(service.actions.size(), 3u);
    EXPECT_EQ(gate.state["inst-1"], c.desired);
  }
}

TEST_F(RunStateTest, FailureIsLoggedWithTheServiceOutput) {
  service_.failWith = "exit status 3";
  service_.output = "Job for korvo.service failed";
  apply("running");
  const std::string text = logs_.text();
  EXPECT_NE(text.find("level=WARN msg=\"apply desired state\" instance_id=inst-1 state=running "
                      "err=\"exit status 3\" output=\"Job for korvo.service failed\""),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("desired state applied"), std::string::npos);
}

TEST_F(RunStateTest, ObservationBytes) {
  service_.failWith = "boom <1>";
  apply("stopped");
  ASSERT_EQ(writer_.events.size(), 1u);
  EXPECT_EQ(writer_.events[0],
            R"({"observation":{"instance_id":"inst-1","process_state":"stopped",)"
            R"("health_state":"unhealthy","last_error":"boom \u003c1\u003e"},)"
            R"("type":"instance.observation"})");
}

TEST_F(RunStateTest, FailedReportKeepsTheGateEntry) {
  writer_.failWith = "journal full";
  apply("running");
  EXPECT_EQ(gate_.state["inst-1"], "running");
  EXPECT_NE(logs_.text().find("msg=\"report instance observation\" instance_id=inst-1 "
                              "err=\"journal full\""),
            std::string::npos)
      << logs_.text();
  apply("running");
  EXPECT_EQ(service_.actions.size(), 1u);
}

// retryOperation, with the waits recorded instead of slept.
struct RetryRun {
  std::vector<Duration> waits;
  int calls = 0;
  Result<void> result;
};

RetryRun runRetry(int attempts, Duration initial, Duration max, int failures = 1 << 30) {
  RetryRun run;
  run.result = retryOperation(
      Context::background(), attempts, initial, max,
      [&run, failures]() -> Result<void> {
        if (++run.calls <= failures) return fail("attempt " + std::to_string(run.calls));
        return {};
      },
      [&run](const Context&, Duration d) -> Result<void> {
        run.waits.push_back(d);
        return {};
      });
  return run;
}

TEST(RetryOperationTest, Schedules) {
  using std::chrono::duration_cast;
  struct Case {
    const char* name;
    int attempts;
    Duration initial, max;
    std::vector<Duration> waits;
  };
  const Case cases[] = {
      {"zero attempts run once", 0, 10ms, 1s, {}},
      {"negative attempts run once", -2, 10ms, 1s, {}},
      {"one attempt", 1, 10ms, 1s, {}},
      {"zero initial delay starts at 1ms", 6, 0ns, 10ms, {1ms, 2ms, 4ms, 8ms, 10ms}},
      {"cap below initial delay", 4, 5ms, 1ms, {5ms, 5ms, 5ms}},
      {"configuration job",
       10,
       250ms,
       2s,
       {250ms, 500ms, 1s, 2s, 2s, 2s, 2s, 2s, 2s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RetryRun run = runRetry(c.attempts, c.initial, c.max);
    EXPECT_EQ(run.waits, c.waits);
    EXPECT_EQ(run.calls, static_cast<int>(c.waits.size()) + 1);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), "attempt " + std::to_string(run.calls));
  }
  const auto total = runRetry(10, 250ms, 2s).waits;
  EXPECT_EQ(std::accumulate(total.begin(), total.end(), Duration{}), 13750ms);
}

TEST(RetryOperationTest, SuccessEndsAtOnce) {
  const RetryRun run = runRetry(10, 1ms, 1s, 2);
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.calls, 3);
  EXPECT_EQ(run.waits.size(), 2u);
}

TEST(RetryOperationTest, ContextEndDuringWaitReturnsTheContextError) {
  const Context ctx = Context::background().child();
  int calls = 0;
  auto result = retryOperation(
      ctx, 5, 1h, 1h,
      [&calls]() -> Result<void> {
        ++calls;
        return fail("operation failed");
      },
      [](const Context& c, Duration) -> Result<void> {
        c.cancel();
        return sleepOrDone(c, 30s);  // returns at once: the context has ended
      });
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context canceled");
}

TEST(RetryOperationTest, RealWaitEndsWithTheDeadline) {
  const Context ctx = Context::background().withTimeout(20ms);
  auto result = retryOperation(ctx, 5, 30s, 30s, []() -> Result<void> { return fail("no"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
}

}  // namespace
}  // namespace korvo::agent
