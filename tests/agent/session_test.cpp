#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "agent/convergence_queue.h"
#include "agent/control/session.h"
#include "support/io_thread.h"

namespace korvo::agent {
namespace {

using namespace std::chrono_literals;

TEST(ConnectURLTest, SchemeHostAndEscapedQuery) {
  const std::tuple<std::string, std::string, std::int64_t, std::string> cases[] = {
      {"https://ctrl.example:8443/prefix/path", "node-1", 7,
       "wss://ctrl.example:8443/api/v1/agent/connect?node_id=node-1&assignment_epoch=7"},
      {"http://127.0.0.1:8080", "node a&b=c/d", 0,
       "ws://127.0.0.1:8080/api/v1/agent/connect?node_id=node+a%26b%3Dc%2Fd&assignment_epoch=0"},
      {"HTTPS://m.example", "n", 1, "wss://m.example/api/v1/agent/connect?node_id=n&assignment_epoch=1"},
      {"http://[::1]:9/x", "n", 2, "ws://[::1]:9/api/v1/agent/connect?node_id=n&assignment_epoch=2"},
  };
  for (const auto& [endpoint, node, epoch, want] : cases) {
    auto url = connectURL(endpoint, node, epoch);
    ASSERT_TRUE(url.has_value()) << endpoint;
    EXPECT_EQ(*url, want);
  }
  EXPECT_FALSE(connectURL("not a url", "n", 1).has_value());
}

// While 64 jobs wait behind a running one, the next push holds up its
// caller until the worker takes a job; the end of the context releases it
// with the context's error. The jobs run on the pool, one at a time.
TEST(ConvergenceQueueTest, FullQueueHoldsUpTheProducer) {
  test::IoThread io;
  TaskPool pool(4);
  const Context ctx = Context::background().child();
  auto queue = ConvergenceQueue::start(io.executor(), ctx, 64, pool);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> started{false};
  std::atomic<int> ran{0};
  std::atomic<int> atOnce{0};
  std::atomic<int> mostAtOnce{0};
  const auto job = [&] {
    mostAtOnce = std::max(mostAtOnce.load(), ++atOnce);
    ++ran;
    --atOnce;
  };
  ASSERT_TRUE(io.run(queue->push([released, &started, &ran] {
                started = true;
                released.wait();
                ++ran;
              })).has_value());
  for (int i = 0; i < 1000 && !started.load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(started.load());
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(io.run(queue->push(job)).has_value());
  auto blocked = std::async(std::launch::async, [&] { return io.run(queue->push(job)); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(blocked.get().has_value());
  for (int i = 0; i < 1000 && ran.load() < 66; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), 66);
  EXPECT_EQ(mostAtOnce.load(), 1);

  ctx.cancel();
  io.run(queue->stopped());
  auto after = io.run(queue->push([] {}));
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(isError(after.error(), kCanceled));
}

}  // namespace
}  // namespace korvo::agent
