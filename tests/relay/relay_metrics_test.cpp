/*
 * Checks the text exposition that renderMetrics builds from two sources: the counters in a
 * RelayMetrics, which callers change directly, and the outbox and desired-cache sizes, which come
 * from a RelayState::Totals or a live RelayState. One case pins the whole text of a fresh
 * exposition; those that look at values cut it down to its sample lines with samples() and so
 * don't depend on the HELP and TYPE wording. The last case drives a real store through an
 * IoThread, because enrolling and persisting are awaited, and renders from that store. Each case
 * builds its own RelayMetrics, so no counts carry over.
 */
#include "relay/relay_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "relay/relay_state.h"
#include "support/io_thread.h"

namespace korvo::relay {
namespace {

// The sample lines of an exposition, in order.
std::vector<std::string> samples(const std::string& text) {
  // A text ending in a newline gives no empty last entry, since the loop stops once `at` reaches
  // the size: "a 1\nb 2\n" yields two lines, with `at` going 0, 4, 8.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? end : end - at);
    // A blank line passes this test and is kept as an empty sample, so a stray one makes a
    // comparison fail.
    if (!line.starts_with("#")) out.push_back(std::move(line));
    // npos + 1 wraps to 0, so going on after an unterminated last line would start the text over
    // and never end.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// Every family is described, in a fixed order, even before anything
// happened; status-labelled families have no samples until a status is seen.
TEST(RelayMetricsTest, FreshExpositionDescribesEveryFamily) {
  RelayMetrics metrics;
  // Compared as one string: a changed HELP text, a family out of place or a missing final newline
  // fails here, and a new family has to be added at its position. The value-initialised Totals
  // stands for an empty store.
  EXPECT_EQ(renderMetrics(metrics, RelayState::Totals{}),
            "# HELP korvo_relay_bridged_sessions Agent control sessions currently bridged.\n"
            "# TYPE korvo_relay_bridged_sessions gauge\n"
            "korvo_relay_bridged_sessions 0\n"
            "# HELP korvo_relay_sessions_total Agent control sessions accepted for bridging.\n"
            "# TYPE korvo_relay_sessions_total counter\n"
            "korvo_relay_sessions_total 0\n"
            "# HELP korvo_relay_parent_connections Parent WebSocket connections currently open.\n"
            "# TYPE korvo_relay_parent_connections gauge\n"
            "korvo_relay_parent_connections 0\n"
            "# HELP korvo_relay_parent_dial_failures_total Failed dials of the parent for a "
            "session, rejections included.\n"
            "# TYPE korvo_relay_parent_dial_failures_total counter\n"
            "korvo_relay_parent_dial_failures_total 0\n"
            "# HELP korvo_relay_outbox_events Durable events held in the outboxes of all nodes.\n"
            "# TYPE korvo_relay_outbox_events gauge\n"
            "korvo_relay_outbox_events 0\n"
            "# HELP korvo_relay_desired_cache_messages Desired-state messages held in the caches "
            "of all nodes.\n"
            "# TYPE korvo_relay_desired_cache_messages gauge\n"
            "korvo_relay_desired_cache_messages 0\n"
            "# HELP korvo_relay_outbox_bytes Bytes of the durable events held in all outboxes.\n"
            "# TYPE korvo_relay_outbox_bytes gauge\n"
            "korvo_relay_outbox_bytes 0\n"
            "# HELP korvo_relay_desired_cache_bytes Bytes of the desired-state messages held in "
            "all caches.\n"
            "# TYPE korvo_relay_desired_cache_bytes gauge\n"
            "korvo_relay_desired_cache_bytes 0\n"
            "# HELP korvo_relay_events_stored_total Durable events newly stored in an outbox.\n"
            "# TYPE korvo_relay_events_stored_total counter\n"
            "korvo_relay_events_stored_total 0\n"
            "# HELP korvo_relay_events_acknowledged_total Outbox events removed by a parent "
            "acknowledgement.\n"
            "# TYPE korvo_relay_events_acknowledged_total counter\n"
            "korvo_relay_events_acknowledged_total 0\n"
            "# HELP korvo_relay_enrollments_total Enrollment requests answered, by HTTP status.\n"
            "# TYPE korvo_relay_enrollments_total counter\n"
            "# HELP korvo_relay_heartbeats_total Heartbeat requests answered, by HTTP status.\n"
            "# TYPE korvo_relay_heartbeats_total counter\n");
}

// Compares all sample lines in order, so a missing, extra or misplaced sample fails as well as a
// wrong number.
TEST(RelayMetricsTest, SamplesFollowTheCounts) {
  struct Case {
    std::string name;
    // Run on a fresh RelayMetrics, so a row names just the counts it changes.
    std::function<void(RelayMetrics&)> apply;
    // Filled by position: {12, 3, 4096, 300} must come out as 12 outbox events, 3 desired
    // messages, 4096 outbox bytes and 300 desired bytes.
    RelayState::Totals totals;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"sessions, parents and events",
       [](RelayMetrics& m) {
         // The six counters get six different numbers, so two families reading each other's
         // counter would show.
         m.bridgedSessions = 2;
         m.sessionsTotal = 5;
         m.parentConnections = 1;
         m.parentDialFailures = 3;
         m.eventsStored = 7;
         m.eventsAcknowledged = 4;
       },
       {12, 3, 4096, 300},
       {"korvo_relay_bridged_sessions 2", "korvo_relay_sessions_total 5",
        "korvo_relay_parent_connections 1", "korvo_relay_parent_dial_failures_total 3",
        "korvo_relay_outbox_events 12", "korvo_relay_desired_cache_messages 3",
        "korvo_relay_outbox_bytes 4096", "korvo_relay_desired_cache_bytes 300",
        "korvo_relay_events_stored_total 7", "korvo_relay_events_acknowledged_total 4"}},
      {"answers by status, in status order, impossible statuses dropped",
       [](RelayMetrics& m) {
         // Added out of order to prove the sorting: 200 is counted twice, 403 and 502 once each,
         // and 1000 and -1 leave no line, not even under another status.
         for (int status : {502, 200, 200, 403, 1000, -1}) m.enrollments.add(status);
         // Heartbeats are counted apart from enrollments: three 200s here leave the two of the
         // other family as they are.
         for (int status : {401, 200, 200, 200}) m.heartbeats.add(status);
       },
       {},
       {"korvo_relay_bridged_sessions 0", "korvo_relay_sessions_total 0",
        "korvo_relay_parent_connections 0", "korvo_relay_parent_dial_failures_total 0",
        "korvo_relay_outbox_events 0", "korvo_relay_desired_cache_messages 0",
        "korvo_relay_outbox_bytes 0", "korvo_relay_desired_cache_bytes 0",
        "korvo_relay_events_stored_total 0", "korvo_relay_events_acknowledged_total 0",
        R"(korvo_relay_enrollments_total{status="200"} 2)",
        R"(korvo_relay_enrollments_total{status="403"} 1)",
        R"(korvo_relay_enrollments_total{status="502"} 1)",
        R"(korvo_relay_heartbeats_total{status="200"} 3)",
        R"(korvo_relay_heartbeats_total{status="401"} 1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayMetrics metrics;
    c.apply(metrics);
    EXPECT_EQ(samples(renderMetrics(metrics, c.totals)), c.want);
  }
}

// A gauge is held up exactly as long as its holds live.
TEST(RelayMetricsTest, GaugeHoldsCountWhileTheyLive) {
  auto metrics = std::make_shared<RelayMetrics>();
  {
    // The gauge is chosen by a pointer to member. Two holds on the same gauge add up to 2, and the
    // gauge not named stays at 0.
    const GaugeHold first(metrics, &RelayMetrics::parentConnections);
    const GaugeHold second(metrics, &RelayMetrics::parentConnections);
    EXPECT_EQ(metrics->parentConnections.load(), 2);
    EXPECT_EQ(metrics->bridgedSessions.load(), 0);
  }
  // Both holds ended with the block and each took back its own one.
  EXPECT_EQ(metrics->parentConnections.load(), 0);
}

// The outbox and desired-cache sizes are those of the store when it is
// scraped, summed over its nodes; only a newly stored event says so.
TEST(RelayMetricsTest, TotalsComeFromTheStore) {
  test::IoThread io;
  RelayState state("");
  // Nodes are enrolled before events come, since the queues belong to a node's record. Two nodes
  // make the summing visible.
  io.run(state.enrolled("n1", "tok-1", 1, ""));
  io.run(state.enrolled("n2", "tok-2", 1, ""));
  const auto eventWithID = [](int i) {
    return R"({"type":"command.result","event_id":"evt-)" + std::to_string(100000 + i) + R"("})";
  };
  struct Persist {
    std::string node;
    int id;
    // Whether this call added the event; false for an ID the node already holds.
    bool stored;
  };
  // The third row repeats evt-100001 on n1, so four calls leave three events: two on n1 and one on
  // n2.
  const Persist persists[] = {{"n1", 1, true}, {"n1", 2, true}, {"n1", 1, false}, {"n2", 3, true}};
  for (const Persist& p : persists) {
    auto persisted = io.run(state.persistEvent(p.node, eventWithID(p.id)));
    ASSERT_TRUE(persisted.has_value()) << persisted.error().message();
    EXPECT_EQ(persisted->stored, p.stored) << p.node << " " << p.id;
  }
  state.cacheDesired("n2", R"({"type":"desired.snapshot","instances":[]})");

  RelayMetrics metrics;
  // Renders from the store itself; the metrics object is untouched, so the sizes found below can't
  // have come from it.
  const auto lines = samples(renderMetrics(metrics, state));
  // Looked up singly, because the byte samples in the same output depend on the lengths of the
  // messages.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "korvo_relay_outbox_events 3"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "korvo_relay_desired_cache_messages 1"),
            lines.end());
  // Leaves evt-100002 on n1 and evt-100003 on n2, and the totals show it as soon as the call
  // returns.
  ASSERT_TRUE(state.acknowledge("n1", "evt-100001"));
  EXPECT_EQ(state.totals().outboxEvents, 2u);
}

}  // namespace
}  // namespace korvo::relay
