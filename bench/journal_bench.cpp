// Latency of storing one durable event with 0, 1,000 and 4,000 events
// already pending, as a ratio to the plain durable replacement of a file
// of the same size (write, fsync, rename, directory fsync) measured in the
// same run on the same disk. Then group commit: the same events stored as
// the session's writer stores what gathered during a save, several with
// one save, as a rate against one save per event in the same run.
#include <algorithm>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/control/journal.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "protocol/messages.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvo::JsonFields;

double medianMicros(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

JsonFields resultEvent(int i) {
  return korvo::protocol::commandResultMessage("cmd-" + std::to_string(i), "succeeded",
                                               "hostname=bench\nplatform=linux/amd64\n");
}

}  // namespace

int main(int argc, char** argv) {
  const char* base = argc > 1 ? argv[1] : std::getenv("TMPDIR");
  std::string dir = std::string(base ? base : "/tmp") + "/korvo-journal-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const int samples = 200;
  std::printf("%-10s %14s %14s %8s\n", "pending", "enqueue_us", "baseline_us", "ratio");
  for (int pending : {0, 1000, 4000}) {
    const std::string path = dir + "/agent.json.outbox." + std::to_string(pending);
    auto opened = korvo::agent::openAgentEventJournal(path, "http://bench", "node-bench");
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().what());
      return 1;
    }
    auto& journal = *opened->journal;
    for (int i = 0; i < pending; ++i) (void)journal.enqueue(resultEvent(i));

    std::vector<double> enqueue, baseline;
    for (int i = 0; i < samples; ++i) {
      // The same number of bytes, replaced durably without any journal
      // logic; the two are interleaved so both see the same disk state.
      const auto size = std::filesystem::file_size(path);
      const std::string bytes(size, 'x');
      const auto b0 = Clock::now();
      (void)korvo::writeFileAtomic(dir + "/baseline", bytes, ".baseline-*");
      const auto b1 = Clock::now();
      baseline.push_back(std::chrono::duration<double, std::micro>(b1 - b0).count());

      const auto t0 = Clock::now();
      auto stored = journal.enqueue(resultEvent(pending + i));
      const auto t1 = Clock::now();
      if (!stored) {
        std::fprintf(stderr, "enqueue: %s\n", stored.error().what());
        return 1;
      }
      enqueue.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      // Keep the number pending steady; not timed.
      auto id = korvo::parseJson(*stored)->as_object().at("event_id").as_string();
      (void)journal.acknowledge(std::string(id));
    }
    const double e = medianMicros(enqueue), b = medianMicros(baseline);
    std::printf("%-10d %14.1f %14.1f %8.2f\n", pending, e, b, e / b);
  }

  // Group commit: 512 events, stored one save per event and then in
  // groups of 8, 32 and 128 (the writer takes whatever waits, up to 512).
  constexpr int kEvents = 512;
  std::printf("\n%-10s %14s %14s %8s\n", "group", "events_per_s", "saves_per_evt", "ratio");
  double single = 0;
  for (int group : {1, 8, 32, 128}) {
    const std::string path = dir + "/agent.json.outbox.group" + std::to_string(group);
    auto opened = korvo::agent::openAgentEventJournal(path, "http://bench", "node-bench");
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().what());
      return 1;
    }
    auto& journal = *opened->journal;
    const auto t0 = Clock::now();
    for (int i = 0; i < kEvents; i += group) {
      std::vector<JsonFields> bodies;
      for (int j = i; j < i + group && j < kEvents; ++j) bodies.push_back(resultEvent(j));
      for (auto& stored : journal.enqueueAll(bodies)) {
        if (!stored) {
          std::fprintf(stderr, "enqueue: %s\n", stored.error().what());
          return 1;
        }
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double rate = kEvents / seconds;
    if (group == 1) single = rate;
    std::printf("%-10d %14.0f %14.3f %8.2f\n", group, rate, 1.0 / group, rate / single);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
