// What reading a node costs: a node with a large outbox and desired cache
// is checked, authorised and copied without its queues' bytes being
// copied. Counts what this thread allocates through operator new, which is
// why these cases have a test binary of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "relay/relay_state.h"
#include "support/io_thread.h"
#include "support/temp_dir.h"

namespace {
thread_local std::size_t gAllocated = 0;
}  // namespace

void* operator new(std::size_t n) {
  gAllocated += n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace korvo::relay {
namespace {

// Bytes allocated on this thread while `f` runs.
template <typename F>
std::size_t allocatedBy(F&& f) {
  const std::size_t before = gAllocated;
  f();
  return gAllocated - before;
}

TEST(RelayStateCopiesTest, ReadersTakeOnlyWhatTheyNeed) {
  test::TempDir tmp;
  test::IoThread io;
  RelayState state(tmp.file("host-relay.json"));
  io.run(state.enrolled("n1", "token-1", 3, "ctrl-1"));
  constexpr std::size_t kEvent = 1u << 20;
  for (int i = 0; i < 8; ++i) {
    const std::string event = R"({"type":"command.result","event_id":"evt-copies-)" +
                              std::to_string(i) + R"(","pad":")" + std::string(kEvent, 'x') + "\"}";
    ASSERT_TRUE(io.run(state.persistEvent("n1", event)).has_value());
  }
  for (int g = 1; g <= 8; ++g) {
    ASSERT_TRUE(state.cacheDesired(
        "n1", R"({"type":"desired.config","config":{"instance_id":"i","generation":)" +
                  std::to_string(g) + R"(},"pad":")" + std::string(kEvent, 'y') + "\"}"));
  }
  ASSERT_EQ(state.totals().outboxEvents, 8u);

  // A wrong credential: nothing of the record is copied.
  EXPECT_LT(allocatedBy([&] { EXPECT_FALSE(state.authorize("n1", "token-2")); }), 256u);
  EXPECT_LT(allocatedBy([&] { EXPECT_FALSE(state.validCredential("n1", "token-2")); }), 256u);
  // The right one: the identity alone.
  EXPECT_LT(allocatedBy([&] { EXPECT_TRUE(state.authorize("n1", "token-1", true)); }), 1024u);
  // Copies of the queues and of the whole record are pointers.
  EXPECT_LT(allocatedBy([&] { EXPECT_EQ(state.desired("n1").size(), 8u); }), 4096u);
  EXPECT_LT(allocatedBy([&] { EXPECT_EQ(state.outbox("n1")->size(), 8u); }), 4096u);
  EXPECT_LT(allocatedBy([&] { EXPECT_TRUE(state.node("n1").has_value()); }), 8192u);
  // Acknowledging finds the event through the index.
  EXPECT_LT(allocatedBy([&] { EXPECT_TRUE(state.acknowledge("n1", "evt-copies-3")); }), 4096u);
}

}  // namespace
}  // namespace korvo::relay
