#include <gtest/gtest.h>

#include <string>

#include "protocol/events.h"

namespace korvo::protocol {
namespace {

TEST(DurableEvents, ExactlyTheThreeJournalledTypes) {
  const struct {
    std::string type;
    bool want;
  } cases[] = {
      {"instance.observation", true},
      {"command.accepted", true},
      {"command.result", true},
      {"heartbeat", false},
      {"command", false},
      {"tunnel.response", false},
      {"shell.close", false},
      {"event.ack", false},
      {"Command.Result", false},
      {"command.result ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDurableEventType(c.type), c.want) << c.type;
}

TEST(EventID, WellFormedTest) {
  const struct {
    std::string id;
    bool want;
  } cases[] = {
      {"evt_0b8e5a7e-3c1f-4d2a-9b6e-2f4c8d1a7e90", true},
      {"abcdefgh", true},  // 8, the shortest
      {"abcdefg", false},
      {std::string(128, 'Z'), true},
      {std::string(129, 'Z'), false},
      {"AZaz09-_", true},
      {"", false},
      {"short", false},
      {"has.dot.inside", false},
      {"with space1", false},
      {"slash/inside", false},
      {"evt_12345678\n", false},
      {"\xc3\xa9v\xc3\xa8nement1", false},  // letters, but not ASCII
      {std::string("evt_1234\0" "5678", 13), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isWellFormedEventID(c.id), c.want) << c.id;
}

TEST(EventID, NewIDsAreWellFormedAndDistinct) {
  auto a = newEventID();
  auto b = newEventID();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 40u);
  EXPECT_EQ(a->substr(0, 4), "evt_");
  EXPECT_TRUE(isWellFormedEventID(*a));
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace korvo::protocol
