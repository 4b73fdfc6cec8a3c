#include "relay/relay_events.h"

#include <gtest/gtest.h>

#include "support/vectors.h"

namespace korvo::relay {
namespace {

TEST(RelayEventTest, RewriteVectors) {
  const auto vectors = test::loadVector("relay-rewrite.json");
  const std::string id(vectors.at("new_event_id").as_string());
  const auto newID = [&]() -> Result<std::string> { return id; };
  for (const auto& c : vectors.at("cases").as_array()) {
    const std::string input(c.at("input").as_string());
    SCOPED_TRACE(input);
    const RelayEvent e = ensureRelayEvent(input, newID);
    EXPECT_EQ(e.message, std::string(c.at("expected").as_string()));
    EXPECT_EQ(e.eventID, id);
    EXPECT_TRUE(e.durable);
  }
}

TEST(RelayEventTest, WhatIsDurableAndWhatIsRewritten) {
  const auto newID = []() -> Result<std::string> { return std::string("evt_new-id-0001"); };
  struct Case {
    std::string message;
    bool durable;
    bool rewritten;
  };
  const Case cases[] = {
      {R"({"type":"command.result","event_id":"abcdefgh"})", true, false},
      {R"({"type":"command.result","event_id":"A-b_9xyz"})", true, false},
      {R"({"type":"command.result","event_id":"abcdefg"})", true, true},
      {R"({"type":"command.result","event_id":"abcd.efgh"})", true, true},
      {R"({"type":"command.result","event_id":"abcdefgh\u00e9"})", true, true},
      {"{\"type\":\"command.result\",\"event_id\":\"" + std::string(129, 'a') + "\"}", true, true},
      {R"({"type":"instance.observation"})", true, true},
      {R"({"type":"command.accepted","event_id":12345678})", false, false},
      {R"({"type":"heartbeat","event_id":"x"})", false, false},
      {R"({"type":"tunnel.response"})", false, false},
      {R"({"type":"command.result")", false, false},
      {R"(["command.result"])", false, false},
      // Found by fuzz_relay_events: only the last of repeated members counts.
      {R"({"type":12,"type":"command.result","event_id":"abcdefgh"})", true, false},
      {R"({"type":"command.result","event_id":[],"event_id":"abcdefgh"})", true, false},
      {R"({"type":"command.result","event_id":"abcdefgh","event_id":7})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const RelayEvent e = ensureRelayEvent(c.message, newID);
    EXPECT_EQ(e.durable, c.durable);
    EXPECT_EQ(e.message != c.message, c.rewritten);
    if (c.rewritten) {
      EXPECT_EQ(e.eventID, "evt_new-id-0001");
    } else if (!c.durable) {
      EXPECT_EQ(e.eventID, "");
    }
  }
  // A real run draws "evt_" and a version-4 UUID.
  const RelayEvent drawn = ensureRelayEvent(R"({"type":"command.result"})");
  EXPECT_EQ(drawn.eventID.size(), 40u);
  EXPECT_TRUE(drawn.eventID.starts_with("evt_"));
  EXPECT_EQ(relayEventID(drawn.message), drawn.eventID);
}

TEST(RelayEventTest, EventAndAcknowledgementIDs) {
  EXPECT_EQ(relayEventID(R"({"type":"anything","event_id":"evt-12345"})"), "evt-12345");
  EXPECT_EQ(relayEventID(R"({"event_id":"short"})"), "");
  EXPECT_EQ(relayEventID(R"({"event_id":"evt-12345","event_id":"evt-67890"})"), "evt-67890");
  EXPECT_EQ(relayEventID(R"({"event_id":{},"event_id":"evt-67890"})"), "evt-67890");
  EXPECT_EQ(relayEventID(R"({"event_id":"evt-67890","event_id":{}})"), "");
  EXPECT_EQ(relayAcknowledgementID(R"({"type":"event.ack","event_id":"evt-12345"})"),
            "evt-12345");
  EXPECT_EQ(relayAcknowledgementID(R"({"type":"event.ack","event_id":"evt.12345"})"), "");
  EXPECT_EQ(relayAcknowledgementID(R"({"type":"command.result","event_id":"evt-12345"})"), "");
  EXPECT_EQ(relayAcknowledgementID(R"({"type":"event.ack","event_id":"evt-12345")"), "");
}

std::string config(const std::string& instance, int generation, const std::string& mark = "") {
  return R"({"type":"desired.config","config":{"instance_id":")" + instance +
         R"(","generation":)" + std::to_string(generation) + R"(,"mark":")" + mark + R"("}})";
}
std::string instance(const std::string& id) {
  return R"({"type":"desired.instance","instance":{"id":")" + id + R"("}})";
}
std::string extensions(const std::string& id, const std::string& mark) {
  return R"({"type":"desired.extensions","extensions":{"instance_id":")" + id +
         R"(","mark":")" + mark + R"("}})";
}
const std::string kSnapshot = R"({"type":"desired.snapshot","instances":[]})";

TEST(DesiredCacheTest, Keys) {
  const std::pair<std::string, std::optional<DesiredKey>> cases[] = {
      {config("i1", 4), DesiredKey{"config:i1:4", "desired.config"}},
      {config("i1", 0), DesiredKey{"", "desired.config"}},
      {config("", 4), DesiredKey{"", "desired.config"}},
      {R"({"type":"desired.config","config":{"instance_id":"i1","generation":"4"}})",
       std::nullopt},
      {R"({"type":"desired.config","config":null})", DesiredKey{"", "desired.config"}},
      {instance("i2"), DesiredKey{"instance:i2", "desired.instance"}},
      {R"({"type":"desired.instance","instance":{"id":""}})", DesiredKey{"", "desired.instance"}},
      {R"({"type":"desired.instance","instance":[]})", std::nullopt},
      {kSnapshot, DesiredKey{"snapshot", "desired.snapshot"}},
      {extensions("i3", "x"), DesiredKey{"extensions:i3", "desired.extensions"}},
      {R"({"type":"command","config":{"instance_id":"i1","generation":4}})",
       DesiredKey{"", "command"}},
      {"not json", std::nullopt},
  };
  for (const auto& [message, want] : cases) {
    SCOPED_TRACE(message);
    const auto got = desiredCacheKey(message);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->key, want->key);
    EXPECT_EQ(got->type, want->type);
  }
}

TEST(DesiredCacheTest, Compaction) {
  using List = std::vector<std::string>;
  const std::pair<List, List> cases[] = {
      {{instance("a"), instance("b"), kSnapshot}, {kSnapshot}},
      {{kSnapshot, instance("a")}, {kSnapshot, instance("a")}},
      {{config("i", 1, "old"), config("i", 2), config("i", 1, "new")},
       {config("i", 2), config("i", 1, "new")}},
      {{config("i", 0), instance("a")}, {instance("a")}},
      {{extensions("i", "1"), extensions("i", "2")}, {extensions("i", "2")}},
      {{config("i", 1), extensions("i", "1"), instance("a"), kSnapshot},
       {config("i", 1), extensions("i", "1"), kSnapshot}},
      {{instance("a"), instance("a")}, {instance("a")}},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(compactDesiredMessages(in), want);
  }
  List many;
  for (int g = 1; g <= 1030; ++g) many.push_back(config("i", g));
  const List kept = compactDesiredMessages(many);
  ASSERT_EQ(kept.size(), kRelayQueueLimit);
  EXPECT_EQ(kept.front(), config("i", 7));
  EXPECT_EQ(kept.back(), config("i", 1030));
}

// The byte budget pushes out the oldest entries, as the count bound does;
// the newest stays whatever its size. Adding one entry to a compact cache
// leaves what compacting the whole list would.
TEST(DesiredCacheTest, ByteBudget) {
  const auto entries = [](const std::vector<std::string>& texts) {
    std::vector<DesiredEntry> out;
    for (const std::string& t : texts) out.push_back(DesiredEntry::fromText(t));
    return out;
  };
  const auto textsOf = [](const std::vector<DesiredEntry>& es) {
    std::vector<std::string> out;
    for (const DesiredEntry& e : es) out.emplace_back(e.text());
    return out;
  };
  const std::string a = config("i", 1, std::string(100, 'a'));
  const std::string b = config("i", 2, std::string(100, 'b'));
  const std::string c = config("i", 3, std::string(100, 'c'));
  struct Case {
    std::size_t budget;
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {0, {a, b, c}, {a, b, c}},
      {a.size() + b.size() + c.size(), {a, b, c}, {a, b, c}},
      {b.size() + c.size(), {a, b, c}, {b, c}},
      {b.size() + c.size() - 1, {a, b, c}, {c}},
      {1, {a, b, c}, {c}},
      // Superseded entries free their bytes before the budget is applied.
      {a.size() + b.size(), {a, b, config("i", 1, std::string(100, 'a'))},
       {b, config("i", 1, std::string(100, 'a'))}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.budget);
    EXPECT_EQ(textsOf(compactDesired(entries(t.in), t.budget)), t.want);
    std::vector<DesiredEntry> cache;
    for (DesiredEntry& e : entries(t.in)) addDesired(cache, std::move(e), t.budget);
    EXPECT_EQ(textsOf(cache), t.want);
  }
}

}  // namespace
}  // namespace korvo::relay
