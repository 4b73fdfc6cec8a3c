#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "transport/http_client.h"
#include "transport/io_runtime.h"
#include "transport/net.h"

namespace korvo::net {
namespace {

using namespace std::chrono_literals;

// Polls `cond` until it holds, for at most `limit`.
bool eventually(const std::function<bool()>& cond, Duration limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Runs `fn` on the loop and waits for its value.
template <typename Fn>
auto onLoopThread(transport::IoRuntime& io, Fn fn) {
  std::promise<decltype(fn())> done;
  asio::post(io.executor(), [&] { done.set_value(fn()); });
  return done.get_future().get();
}

struct Fired {
  std::mutex mu;
  std::optional<std::thread::id> on;
  void record() {
    std::lock_guard lock(mu);
    on = std::this_thread::get_id();
  }
  std::optional<std::thread::id> thread() {
    std::lock_guard lock(mu);
    return on;
  }
};

// A deadline of a context given the loop's timers ends it on the loop's
// thread, whether the context was made there or on another thread, and
// the process's timer thread keeps none of it.
TEST(LoopTimersTest, DeadlineFiresOnTheLoopThread) {
  transport::IoRuntime io;
  const auto loopThread = onLoopThread(io, [] { return std::this_thread::get_id(); });
  const auto timers = loopTimers(io.executor());
  ASSERT_NE(timers, nullptr);
  EXPECT_EQ(loopTimers(io.executor()), timers);  // one set per loop

  for (const bool madeOnLoop : {true, false}) {
    SCOPED_TRACE(madeOnLoop ? "made on the loop" : "made on another thread");
    const std::size_t threadBefore = Context::pendingDeadlines();
    const Context root = onLoop(Context::background(), io.executor());
    const auto make = [&] { return root.child().withTimeout(50ms); };
    const Context ctx = madeOnLoop ? onLoopThread(io, make) : make();
    Fired fired;
    auto reg = ctx.onDone([&] { fired.record(); });
    EXPECT_EQ(Context::pendingDeadlines(), threadBefore);
    ASSERT_TRUE(ctx.waitFor(10s));
    EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
    EXPECT_TRUE(isError(*ctx.err(), kDeadlineExceeded));
    EXPECT_TRUE(eventually([&] { return fired.thread().has_value(); }));
    EXPECT_EQ(fired.thread(), loopThread);
    EXPECT_EQ(timers->pending(), 0u);
    EXPECT_FALSE(root.done());
  }
}

// However a context ends before its deadline, its loop timer goes: made
// and ended on the loop, ended from another thread, through its parent, or
// dropped while still running.
TEST(LoopTimersTest, EndingBeforeTheDeadlineFreesTheTimer) {
  transport::IoRuntime io;
  const auto timers = loopTimers(io.executor());
  enum class End { CancelOnLoop, CancelOnThread, ParentCancel, Dropped };
  struct Row {
    const char* name;
    End end;
  };
  const std::vector<Row> rows = {{"cancel on the loop", End::CancelOnLoop},
                                 {"cancel on another thread", End::CancelOnThread},
                                 {"parent cancelled", End::ParentCancel},
                                 {"dropped", End::Dropped}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Context parent = onLoop(Context::background(), io.executor()).child();
    std::optional<Context> ctx = parent.withTimeout(std::chrono::hours(24 * 90));
    ASSERT_TRUE(eventually([&] { return timers->pending() == 1; }));
    switch (row.end) {
      case End::CancelOnLoop:
        onLoopThread(io, [&] {
          ctx->cancel();
          return true;
        });
        break;
      case End::CancelOnThread:
        ctx->cancel();
        break;
      case End::ParentCancel:
        parent.cancel();
        break;
      case End::Dropped:
        ctx.reset();
        break;
    }
    if (ctx) {
      ASSERT_TRUE(ctx->done());
      EXPECT_TRUE(isError(*ctx->err(), kCanceled));
    }
    EXPECT_TRUE(eventually([&] { return timers->pending() == 0; }));
  }

  // Many at once, as a long outage's reconnects make them.
  const Context root = onLoop(Context::background(), io.executor()).child();
  {
    std::vector<Context> children;
    for (int i = 0; i < 1000; ++i) root.withTimeout(std::chrono::hours(24 * 90)).cancel();
    for (int i = 0; i < 100; ++i) children.push_back(root.withTimeout(std::chrono::hours(1)));
    EXPECT_TRUE(eventually([&] { return timers->pending() == 100; }));
    root.cancel();
  }
  EXPECT_TRUE(eventually([&] { return timers->pending() == 0; }));
}

// The children of a loop's context keep its timers; an earlier deadline of
// the parent still ends a child with a later one.
TEST(LoopTimersTest, ChildrenKeepTheLoopAndTheEarlierDeadline) {
  transport::IoRuntime io;
  const auto loopThread = onLoopThread(io, [] { return std::this_thread::get_id(); });
  const Context parent = onLoop(Context::background(), io.executor()).withTimeout(30ms);
  const Context child = parent.child().withTimeout(1h);
  Fired fired;
  auto reg = child.onDone([&] { fired.record(); });
  ASSERT_TRUE(child.waitFor(10s));
  EXPECT_TRUE(isError(*child.err(), kDeadlineExceeded));
  EXPECT_TRUE(eventually([&] { return fired.thread().has_value(); }));
  EXPECT_EQ(fired.thread(), loopThread);
  EXPECT_TRUE(eventually([&] { return loopTimers(io.executor())->pending() == 0; }));
}

// A loop that goes while deadlines of its contexts still wait hands them
// to the process's timer thread: a thread waiting on one still wakes at
// its deadline, and one that ends early still takes its entry out.
TEST(LoopTimersTest, ALoopThatGoesHandsItsDeadlinesToTheTimerThread) {
  const std::size_t threadBefore = Context::pendingDeadlines();
  std::optional<Context> soon, late;
  {
    transport::IoRuntime io;
    const Context root = onLoop(Context::background(), io.executor());
    soon = root.withTimeout(1s);
    late = root.withTimeout(1h);
    EXPECT_TRUE(eventually([&] { return loopTimers(io.executor())->pending() == 2; }));
    EXPECT_EQ(Context::pendingDeadlines(), threadBefore);
  }
  EXPECT_EQ(Context::pendingDeadlines(), threadBefore + 2);
  ASSERT_TRUE(soon->waitFor(10s));
  EXPECT_TRUE(isError(*soon->err(), kDeadlineExceeded));
  EXPECT_FALSE(late->done());
  late->cancel();
  EXPECT_EQ(Context::pendingDeadlines(), threadBefore);
}

// A deadline made after its loop has gone waits on the timer thread.
TEST(LoopTimersTest, ADeadlineMadeAfterTheLoopWentStillFires) {
  std::optional<Context> root;
  {
    transport::IoRuntime io;
    root = onLoop(Context::background(), io.executor());
  }
  const Context ctx = root->withTimeout(30ms);
  ASSERT_TRUE(ctx.waitFor(10s));
  EXPECT_TRUE(isError(*ctx.err(), kDeadlineExceeded));
}

// The HTTP client's time limit for an exchange waits on the loop the
// exchange runs on, not on the process's timer thread.
TEST(LoopTimersTest, AnHttpExchangeLimitWaitsOnItsLoop) {
  // A peer that takes the connection (the kernel's backlog) and never answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  transport::IoRuntime io;
  const auto timers = loopTimers(io.executor());
  const std::size_t threadBefore = Context::pendingDeadlines();
  const transport::HttpClient client(nullptr, 2s, transport::followRedirects,
                                     transport::ProxySettings{});
  std::promise<Result<transport::HttpResponse>> answer;
  asio::co_spawn(
      io.executor(),
      [&]() -> Task<Result<transport::HttpResponse>> {
        transport::HttpRequest req;
        req.method = "GET";
        req.url = url;
        co_return co_await client.send(Context::background(), std::move(req));
      },
      [&](std::exception_ptr e, Result<transport::HttpResponse> r) {
        answer.set_value(e ? Result<transport::HttpResponse>(fail("threw")) : std::move(r));
      });
  EXPECT_TRUE(eventually([&] { return timers->pending() == 1; }));
  EXPECT_EQ(Context::pendingDeadlines(), threadBefore);
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(future.get().has_value());
  EXPECT_TRUE(eventually([&] { return timers->pending() == 0; }));
  ::close(listener);
}

}  // namespace
}  // namespace korvo::net
