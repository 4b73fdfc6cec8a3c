#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
  const Context ctx = Context::background().withTimeout(50ms);
  const auto start = std::chrono::steady_clock::now();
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

}  // namespace
}  // namespace korvo
