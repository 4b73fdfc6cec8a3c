#include "agent/control/telemetry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/heartbeat.h"
#include "base/json_reader.h"
#include "protocol/messages.h"
#include "support/io_thread.h"
#include "support/temp_dir.h"

namespace korvo::agent {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

void put(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  test::writeTextFile(path, content);
}

// An aggregate line with eight numbers, as kernels before 2.6.24 wrote it,
// followed by a per-processor line that must not count.
std::string cpuStat(std::uint64_t busy, std::uint64_t idle) {
  return "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
         " 0 0 0 0\ncpu0 7 7 7 7 7 7 7 7\nintr 12 0 0\n";
}

const char* const kMemInfo =
    "MemTotal:       16000 kB\n"
    "MemFree:         1000 kB\n"
    "MemAvailable:    6000 kB\n"
    "Buffers:          500 kB\n"
    "Cached:          2000 kB\n"
    "HugePages_Total:    0\n";

TEST(TelemetryParseTest, CPUStat) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t total, idle;
  };
  const Case cases[] = {
      {"four numbers: the fourth is idle", "cpu  10 20 30 40\n", 100, 40},
      {"eight numbers: idle plus iowait", "cpu  10 20 30 400 50 6 7 8\n", 531, 450},
      {"per-processor lines are ignored", "cpu0 1 1 1 1 1\ncpu  1 2 3 4 5\ncpu1 9 9 9 9 9\n", 15,
       9},
      {"a cpu line of too few fields is passed over", "cpu 1 2 3\ncpu 1 1 1 1 1\n", 5, 2},
      {"no trailing newline", "cpu 1 1 1 1 1", 5, 2},
      {"non-numeric field", "cpu  10 20 x 40 50\n", 0, 0},
      {"signed field", "cpu  10 20 +30 40 50\n", 0, 0},
      {"field beyond 64 bits", "cpu  10 20 18446744073709551616 40 50\n", 0, 0},
      {"no cpu line", "intr 1 2 3 4 5\nctxt 99\n", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CPUCounters got = parseCPUStat(c.text);
    EXPECT_EQ(got.total, c.total);
    EXPECT_EQ(got.idle, c.idle);
  }
}

TEST(TelemetryParseTest, MemoryInfoInBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t used, total;
  };
  const Case cases[] = {
      {"MemAvailable present", kMemInfo, (16000 - 6000) * 1024LL, 16000 * 1024LL},
      {"MemAvailable missing: free + buffers + cached",
       "MemTotal: 16000 kB\nMemFree: 1000 kB\nBuffers: 500 kB\nCached: 2000 kB\n",
       (16000 - 3500) * 1024LL, 16000 * 1024LL},
      {"MemAvailable zero: same fallback",
       "MemTotal: 16000 kB\nMemAvailable: 0 kB\nMemFree: 1000 kB\nCached: 2000 kB\n",
       (16000 - 3000) * 1024LL, 16000 * 1024LL},
      {"available not below total", "MemTotal: 1000 kB\nMemAvailable: 2000 kB\n", 0, 1000 * 1024LL},
      {"malformed value ignored", "MemTotal: lots kB\nMemFree\n", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryUsage got = parseMemoryInfo(c.text);
    EXPECT_EQ(got.used, c.used);
    EXPECT_EQ(got.total, c.total);
  }
}

TEST(TelemetryParseTest, FirstFloat) {
  const std::pair<std::string, double> cases[] = {
      {"0.52 0.58 0.59 1/389 12345\n", 0.52},
      {"12345.67 54321.00\n", 12345.67},
      {"\t 3\n", 3},
      {"+1.5 x", 1.5},
      {"-2e3", -2000},
      {"1/389 0.5", 0},
      {"abc 1", 0},
      {"   \n", 0},
      {"", 0},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_DOUBLE_EQ(firstFloat(text), want) << text;
  }
}

TEST(TelemetryPlatformTest, TemperatureFromThermalZones) {
  struct Case {
    const char* name;
    // Zone directory -> content of its temp file; nullopt makes temp a
    // directory, which cannot be read as a file.
    std::map<std::string, std::optional<std::string>> zones;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"thousandths of a degree", {{"thermal_zone0", "45000\n"}}, 45},
      {"implausible zone skipped",
       {{"thermal_zone0", "250000\n"}, {"thermal_zone1", "38500\n"}},
       38.5},
      {"byte order of paths", {{"thermal_zone10", "41000\n"}, {"thermal_zone2", "52000\n"}}, 41},
      {"unreadable and malformed zones skipped, whole degrees kept",
       {{"thermal_zone0", std::nullopt}, {"thermal_zone1", "n/a\n"}, {"thermal_zone2", " 55 \n"}},
       55},
      {"below -40 degrees", {{"thermal_zone0", "-45000\n"}}, std::nullopt},
      {"no thermal zones", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    std::filesystem::create_directories(tmp.file("sys/class/thermal"));
    for (const auto& [zone, content] : c.zones) {
      const std::string temp = tmp.file("sys/class/thermal/" + zone + "/temp");
      if (content) {
        put(temp, *content);
      } else {
        std::filesystem::create_directories(temp);
      }
    }
    EXPECT_EQ(readTemperature(tmp.path()), c.want);
  }
}

TEST(TelemetryPlatformTest, ReadsEverySourceUnderTheRoot) {
  test::TempDir tmp;
  // Glob characters in the root are taken literally.
  const std::string root = tmp.file("host [1]*");
  put(root + "/proc/stat", cpuStat(200, 800));
  put(root + "/proc/meminfo", kMemInfo);
  put(root + "/proc/loadavg", "0.52 0.58 0.59 1/389 12345\n");
  put(root + "/proc/uptime", "12345.67 54321.00\n");
  put(root + "/sys/class/thermal/thermal_zone0/temp", "45000\n");

  const PlatformReading r = readPlatformTelemetry({root, tmp.path()});
  EXPECT_EQ(r.CPU, (CPUCounters{1000, 800}));
  EXPECT_EQ(r.MemoryUsedBytes, 10000 * 1024LL);
  EXPECT_EQ(r.MemoryTotalBytes, 16000 * 1024LL);
  EXPECT_DOUBLE_EQ(r.Load1, 0.52);
  EXPECT_EQ(r.UptimeSeconds, 12345);
  EXPECT_EQ(r.TemperatureC, 45);
  EXPECT_GT(r.DiskTotalBytes, 0);
  EXPECT_GE(r.DiskUsedBytes, 0);
  EXPECT_LE(r.DiskUsedBytes, r.DiskTotalBytes);
}

TEST(TelemetryPlatformTest, EachUnreadableSourceGivesZeros) {
  test::TempDir tmp;
  put(tmp.file("proc/loadavg"), "1.25 1.0 0.5 2/100 7\n");
  put(tmp.file("proc/uptime"), "soon\n");
  const PlatformReading r = readPlatformTelemetry({tmp.path(), tmp.file("no/such/dir")});
  EXPECT_EQ(r.CPU, (CPUCounters{0, 0}));
  EXPECT_EQ(r.MemoryUsedBytes, 0);
  EXPECT_EQ(r.MemoryTotalBytes, 0);
  EXPECT_EQ(r.DiskUsedBytes, 0);
  EXPECT_EQ(r.DiskTotalBytes, 0);
  EXPECT_DOUBLE_EQ(r.Load1, 1.25);
  EXPECT_EQ(r.UptimeSeconds, 0);
  EXPECT_EQ(r.TemperatureC, std::nullopt);
}

TEST(TelemetryCollectorTest, CPUPercentBetweenCollections) {
  test::TempDir tmp;
  TelemetryCollector collector({tmp.path(), tmp.path()});
  struct Step {
    const char* name;
    std::string stat;
    double want;
  };
  const Step steps[] = {
      {"first collection has nothing to compare", cpuStat(200, 800), 0},
      {"busy share of the new jiffies", cpuStat(400, 1200), 100.0 * 200 / 600},
      {"unparsable line reports 0", "cpu  1 2 x 4 5\n", 0},
      {"and keeps the previous sample", cpuStat(900, 1700), 50},
      {"total did not grow", cpuStat(900, 1700), 0},
      {"idle went backwards", cpuStat(1100, 1600), 0},
      {"idle grew as much as total", cpuStat(1100, 1700), 0},
      {"every good sample is kept", cpuStat(1150, 1750), 50},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    put(tmp.file("proc/stat"), s.stat);
    EXPECT_DOUBLE_EQ(collector.collect().CPUPercent, s.want);
  }
}

TEST(TelemetryCollectorTest, RecordWithoutTemperature) {
  test::TempDir tmp;
  put(tmp.file("proc/stat"), cpuStat(200, 800));
  put(tmp.file("proc/meminfo"), kMemInfo);
  put(tmp.file("proc/loadavg"), "0.52 0.58 0.59 1/389 12345\n");
  put(tmp.file("proc/uptime"), "12345.67 54321.00\n");
  TelemetryCollector collector({tmp.path(), tmp.file("no/such/dir")},
                               [] { return Time::fromUnix(1706745599, 500000000); });
  EXPECT_EQ(protocol::encodeJson(collector.collect()),
            "{\"cpu_percent\":0,\"memory_used_bytes\":10240000,\"memory_total_bytes\":16384000,"
            "\"disk_used_bytes\":0,\"disk_total_bytes\":0,\"load_1\":0.52,"
            "\"uptime_seconds\":12345,\"collected_at\":\"2024-01-31T23:59:59.5Z\"}");
}

// Records every heartbeat; fails the Nth write when told to.
class RecordingWriter : public ControlWriter {
 public:
  struct Sent {
    SteadyClock::time_point at;
    JsonFields message;
  };

  explicit RecordingWriter(std::size_t failAt = 0) : failAt_(failAt) {}

  Result<void> write(const Context&, const JsonFields& message) override {
    std::size_t n;
    {
      std::lock_guard lock(mu_);
      sent_.push_back({SteadyClock::now(), message});
      n = sent_.size();
      cv_.notify_all();
    }
    if (n == failAt_) return fail("write: broken pipe");
    return {};
  }
  Result<void> writeEvent(const Context&, const JsonFields&) override {
    ADD_FAILURE() << "heartbeats must not go through the journal";
    return {};
  }

  std::vector<Sent> waitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return sent_.size() >= n; }))
        << "only " << sent_.size() << " of " << n << " heartbeats";
    return sent_;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }

 private:
  const std::size_t failAt_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
};

// A writer the test owns, handed to the task without ownership.
std::shared_ptr<ControlWriter> borrowed(ControlWriter& writer) {
  return std::shared_ptr<ControlWriter>(std::shared_ptr<void>(), &writer);
}

// heartbeatLoop on an event loop, as the session runs it. Ending the test
// ends the session context, and the task is waited for.
class LoopThread {
 public:
  LoopThread(ControlWriter& writer, TelemetryCollector& collector, Config config)
      : ctx_(Context::background().child()), config_(std::move(config)) {
    ended_ = done_.get_future();
    boost::asio::co_spawn(io_.executor(), heartbeatLoop(ctx_, borrowed(writer), collector, config_),
                          [this](std::exception_ptr) { done_.set_value(); });
  }
  ~LoopThread() {
    ctx_.cancel();
    ended_.wait();
  }

  const Context& ctx() const { return ctx_; }
  bool endsWithin(Duration bound) { return ended_.wait_for(bound) == std::future_status::ready; }

 private:
  test::IoThread io_;
  Context ctx_;
  Config config_;
  std::promise<void> done_;
  std::future<void> ended_;
};

Config heartbeatConfig(Duration interval, std::string role = "node", bool docker = false) {
  Config c;
  c.Heartbeat = interval;
  c.Role = std::move(role);
  c.DockerProvisioner = docker;
  return c;
}

// The schedule in virtual time: a wait returns at once with
// the clock moved to its end, a send takes the time it is given, and the
// session ends after the last expected heartbeat.
TEST(HeartbeatLoopTest, ScheduleIsAnchoredAtTheStart) {
  using namespace std::chrono;
  struct Case {
    std::string name;
    milliseconds firstSendTakes;
    std::vector<milliseconds> want;  // send times from the start
  };
  const Case cases[] = {
      {"first at once, then on the interval", 0ms, {0ms, 200ms, 400ms, 600ms}},
      // The first send spans the ticks at 200 and 400 ms: they are dropped,
      // not sent late, and the schedule does not shift.
      {"ticks due during a slow send are dropped", 500ms, {0ms, 600ms, 800ms, 1000ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    TelemetryCollector collector({tmp.path(), tmp.path()});
    const Context ctx = Context::background().child();
    SteadyClock::time_point now{};
    std::vector<milliseconds> sent;
    struct Writer : ControlWriter {
      std::function<void()> onWrite;
      Result<void> write(const Context&, const JsonFields&) override {
        onWrite();
        return {};
      }
      Result<void> writeEvent(const Context&, const JsonFields&) override { return {}; }
    } writer;
    writer.onWrite = [&] {
      sent.push_back(duration_cast<milliseconds>(now - SteadyClock::time_point{}));
      if (sent.size() == 1) now += c.firstSendTakes;
      if (sent.size() == c.want.size()) ctx.cancel();
    };
    HeartbeatClock clock;
    clock.now = [&] { return now; };
    clock.waitUntil = [&](const Context& until, SteadyClock::time_point at) -> net::Task<bool> {
      now = std::max(now, at);
      co_return until.done();
    };
    test::IoThread io;
    io.run(heartbeatLoop(ctx, borrowed(writer), collector, heartbeatConfig(200ms), clock));
    EXPECT_EQ(sent, c.want);
  }
}

TEST(HeartbeatLoopTest, EndsAtOnceWithTheSession) {
  test::TempDir tmp;
  TelemetryCollector collector({tmp.path(), tmp.path()});
  RecordingWriter writer;
  LoopThread loop(writer, collector, heartbeatConfig(std::chrono::hours(1)));
  writer.waitFor(1);
  loop.ctx().cancel();
  EXPECT_TRUE(loop.endsWithin(5s));
  EXPECT_EQ(writer.count(), 1u);
}

TEST(HeartbeatLoopTest, FailedWriteEndsTheTask) {
  for (const std::size_t failAt : {1u, 3u}) {
    SCOPED_TRACE(failAt);
    test::TempDir tmp;
    TelemetryCollector collector({tmp.path(), tmp.path()});
    RecordingWriter writer(failAt);
    LoopThread loop(writer, collector, heartbeatConfig(20ms));
    EXPECT_TRUE(loop.endsWithin(5s));
    EXPECT_EQ(writer.count(), failAt);
    // The task only stops itself; the session goes on.
    EXPECT_FALSE(loop.ctx().done());
  }
}

TEST(HeartbeatLoopTest, MessageMembers) {
  struct Case {
    std::string role;
    bool docker;
    std::string capabilities;
  };
  const Case cases[] = {
      {"controller", true,
       "{\"korvo.cluster/capability.root-shell\":\"v1\","
       "\"korvo.cluster/capability.snapshot-artifact-restore\":\"v1\","
       "\"korvo.cluster/provisioner\":\"docker\"}"},
      {"node", true,
       "{\"korvo.cluster/capability.root-shell\":\"v1\","
       "\"korvo.cluster/capability.snapshot-artifact-restore\":\"v1\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    test::TempDir tmp;
    put(tmp.file("proc/uptime"), "12345.67 54321.00\n");
    put(tmp.file("sys/class/thermal/thermal_zone0/temp"), "45000\n");
    const Time collectedAt = Time::fromUnix(1706745599, 0);
    TelemetryCollector collector({tmp.path(), tmp.file("none")}, [&] { return collectedAt; });
    RecordingWriter writer;
    const Time before = Time::now();
    LoopThread loop(writer, collector, heartbeatConfig(std::chrono::hours(1), c.role, c.docker));
    const auto sent = writer.waitFor(1);
    const Time after = Time::now();
    ASSERT_FALSE(sent.empty());
    const JsonFields& m = sent[0].message;

    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"agent_version", "capabilities", "telemetry",
                                              "timestamp", "type"}));
    EXPECT_EQ(m.at("type"), "\"heartbeat\"");
    EXPECT_EQ(m.at("agent_version"), "\"0.7.2\"");
    EXPECT_EQ(m.at("capabilities"), c.capabilities);

    protocol::NodeTelemetry want;
    want.UptimeSeconds = 12345;
    want.TemperatureC = 45;
    want.CollectedAt = collectedAt;
    EXPECT_EQ(m.at("telemetry"), protocol::encodeJson(want));

    const auto stamp = parseJson(m.at("timestamp"));
    ASSERT_TRUE(stamp.has_value() && stamp->is_string());
    const std::string text(stamp->as_string());
    EXPECT_TRUE(text.ends_with("Z")) << text;
    const auto t = parseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_LE(before, *t);
    EXPECT_LE(*t, after);
  }
}

}  // namespace
}  // namespace korvo::agent
