#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

namespace korvo {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenButNotParent) {
  const Context root = Context::background();
  const Context mid = root.child();
  const Context leaf = mid.child();
  mid.cancel();
  EXPECT_FALSE(root.done());
  ASSERT_TRUE(leaf.done());
  EXPECT_EQ(leaf.err()->message(), "context canceled");
  EXPECT_TRUE(isError(*leaf.err(), kCanceled));
}

TEST(ContextTest, DeadlineEndsContextAndWakesWaiters) {
  // Timed from before the context exists: making the first one starts the
  // deadline thread, which takes a while under the thread sanitizer.
  const auto start = std::chrono::steady_clock::now();
  const Context ctx = Context::background().withTimeout(50ms);
  EXPECT_TRUE(ctx.waitFor(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  EXPECT_TRUE(isError(*ctx.err(), kDeadlineExceeded));
}

TEST(ContextTest, ChildKeepsEarlierParentDeadline) {
  const Context parent = Context::background().withTimeout(20ms);
  const Context child = parent.withTimeout(1h);
  EXPECT_TRUE(child.waitFor(10s));
  EXPECT_TRUE(isError(*child.err(), kDeadlineExceeded));
}

// A context that nobody holds any more still passes on its parent's end,
// and its own deadline, to the children that outlive it.
TEST(ContextTest, DroppedContextsStillEndTheirChildren) {
  const Context root = Context::background().child();
  const Context viaDropped = root.child().child().withTimeout(1h);
  const Context underDroppedDeadline = Context::background().withTimeout(20ms).child();
  const Context laterThanDropped = Context::background().withTimeout(20ms).withTimeout(1h);
  for (const Context* c : {&underDroppedDeadline, &laterThanDropped}) {
    EXPECT_TRUE(c->waitFor(10s));
    EXPECT_TRUE(isError(*c->err(), kDeadlineExceeded));
  }
  EXPECT_FALSE(viaDropped.done());
  root.cancel();
  ASSERT_TRUE(viaDropped.done());
  EXPECT_TRUE(isError(*viaDropped.err(), kCanceled));
}

TEST(ContextTest, CallbacksRunOnceAndRegistrationRemoves) {
  const Context ctx = Context::background().child();
  std::atomic<int> ran{0}, removed{0};
  auto keep = ctx.onDone([&] { ++ran; });
  {
    auto gone = ctx.onDone([&] { ++removed; });
  }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  // Registering on an ended context runs at once.
  auto late = ctx.onDone([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST(ContextTest, CancelFromAnotherThreadWakesWait) {
  const Context ctx = Context::background().child();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  ctx.wait();
  EXPECT_TRUE(ctx.done());
}

// Once reset() returns, the callback is not running anywhere: what it
// touches may die right after.
TEST(ContextTest, ResetWaitsForTheCallbackInProgress) {
  const Context ctx = Context::background().child();
  std::atomic<bool> entered{false}, finished{false};
  auto reg = ctx.onDone([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::jthread canceller([ctx] { ctx.cancel(); });
  while (!entered) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished);

  // The same under a race, many times over: run under the sanitizers, a
  // callback that outlived its reset would touch freed memory.
  for (int i = 0; i < 2000; ++i) {
    const Context c = Context::background().child();
    auto owned = std::make_unique<std::atomic<int>>(0);
    auto r = c.onDone([p = owned.get()] { p->fetch_add(1); });
    std::jthread t([c] { c.cancel(); });
    r.reset();
    owned.reset();
  }
}

// A callback may drop its own registration without waiting for itself.
TEST(ContextTest, CallbackMayResetItsOwnRegistration) {
  const Context ctx = Context::background().child();
  ContextRegistration reg;
  std::atomic<bool> ran{false};
  reg = ctx.onDone([&] {
    reg.reset();
    ran = true;
  });
  ctx.cancel();
  EXPECT_TRUE(ran);
}

// Contexts that end early take their deadline entries with them, so a
// long outage's reconnects (each with a far deadline) do not pile up.
TEST(ContextTest, EndedContextsLeaveNoDeadlineEntries) {
  const std::size_t before = Context::pendingDeadlines();
  const Context root = Context::background().child();
  for (int i = 0; i < 1000; ++i) root.withTimeout(std::chrono::hours(24 * 90)).cancel();
  for (int i = 0; i < 1000; ++i) (void)root.withTimeout(std::chrono::hours(1));  // dropped
  {
    std::vector<Context> children;
    for (int i = 0; i < 100; ++i) children.push_back(root.withTimeout(std::chrono::hours(1)));
    EXPECT_EQ(Context::pendingDeadlines(), before + 100);
    root.cancel();  // ends them through their parent
  }
  EXPECT_EQ(Context::pendingDeadlines(), before);
}

// The timer thread runs only while some deadline waits on it: a process
// whose deadlines all live on event loops keeps no thread for them.
TEST(ContextTest, TheTimerThreadGoesWhenNoDeadlineWaits) {
  const auto threads = [] {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks));
  };
  const Context ctx = Context::background().withTimeout(std::chrono::hours(1));
  ASSERT_EQ(Context::pendingDeadlines(), 1u);
  const auto withThread = threads();
  ctx.cancel();
  EXPECT_EQ(Context::pendingDeadlines(), 0u);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (threads() >= withThread && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(threads(), withThread - 1);
  // And comes back for the next one.
  const Context again = Context::background().withTimeout(20ms);
  EXPECT_TRUE(again.waitFor(10s));
  EXPECT_TRUE(isError(*again.err(), kDeadlineExceeded));
}

}  // namespace
}  // namespace korvo
