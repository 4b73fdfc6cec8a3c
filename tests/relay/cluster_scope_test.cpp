#include "relay/cluster_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "support/io_thread.h"
#include "transport/http_server.h"

namespace korvo::relay {
namespace {

using namespace std::chrono_literals;

// A parent serving one topology list, counting its reads.
class TopologyParent {
 public:
  explicit TopologyParent(test::IoThread& io) {
    server_ = transport::HttpServer::create(
        io.executor(), [this](transport::ServerExchange& ex) -> net::Task<void> {
          ++reads_;
          if (const auto d = delay_.load(); d > 0ms) {
            boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, d);
            co_await pause.async_wait(net::kNoThrow);
          }
          std::string auth(ex.request()["Authorization"]);
          {
            std::lock_guard lock(mu_);
            auth_ = auth;
          }
          co_await ex.reply(status_.load(), body_, "application/json");
        });
    EXPECT_TRUE(server_->listen("127.0.0.1", 0).has_value());
    server_->start();
  }
  ~TopologyParent() { server_->stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  int reads() const { return reads_.load(); }
  std::string auth() {
    std::lock_guard lock(mu_);
    return auth_;
  }
  std::atomic<int> status_{200};
  std::atomic<std::chrono::milliseconds> delay_{0ms};
  std::string body_ =
      R"([{"id":"root","path":"/cn/cn-east"},{"id":"sh","path":"/cn/cn-east/sh"},)"
      R"({"id":"east2","path":"/cn/cn-east-2"},{"id":"cn","path":"/cn"},)"
      R"({"id":"twin","path":"/cn/cn-east"}])";

 private:
  std::shared_ptr<transport::HttpServer> server_;
  std::atomic<int> reads_{0};
  std::mutex mu_;
  std::string auth_;
};

struct Scoped {
  test::IoThread io;
  std::chrono::steady_clock::time_point now{};
  std::shared_ptr<transport::HttpClient> client =
      std::make_shared<transport::HttpClient>(nullptr, 10s);
  ClusterScope scope(const std::string& upstream, const std::string& root,
                     const std::string& token = "") {
    return ClusterScope(io.executor(), upstream, root, token, client, [this] { return now; });
  }
  Result<bool> allows(ClusterScope& s, const std::string& id) {
    return io.run(s.allows(Context::background(), id));
  }
};

TEST(ClusterScopeTest, RootNeedsNoTopologyRead) {
  Scoped t;
  auto scope = t.scope("http://127.0.0.1:1", "root");  // nothing listens there
  EXPECT_EQ(t.allows(scope, " root "), true);
  EXPECT_FALSE(t.allows(scope, "sh").has_value());
}

TEST(ClusterScopeTest, PathPrefixRules) {
  Scoped t;
  TopologyParent parent(t.io);
  for (const std::string rootPath : {"/cn/cn-east", "/cn/cn-east/"}) {
    SCOPED_TRACE(rootPath);
    parent.body_ = R"([{"id":"root","path":")" + rootPath +
                   R"("},{"id":"sh","path":"/cn/cn-east/sh"},{"id":"east2","path":"/cn/cn-east-2"},)"
                   R"({"id":"cn","path":"/cn"},{"id":"twin","path":")" +
                   rootPath + R"("}])";
    auto scope = t.scope(parent.url(), "root", "tok");
    const std::pair<std::string, bool> cases[] = {
        {"sh", true}, {"east2", false}, {"cn", false}, {"twin", true}, {"unknown", false},
    };
    for (const auto& [id, want] : cases) EXPECT_EQ(t.allows(scope, id), want) << id;
    EXPECT_EQ(parent.auth(), "Bearer tok");
  }
  // Without the root in the list, nothing else is inside.
  parent.body_ = R"([{"id":"sh","path":"/cn/cn-east/sh"}])";
  auto scope = t.scope(parent.url(), "root");
  EXPECT_EQ(t.allows(scope, "sh"), false);
  EXPECT_EQ(parent.auth(), "");
}

// One read serves 30 seconds; a failed read is an error, never the stale
// list.
TEST(ClusterScopeTest, CacheLastsThirtySeconds) {
  Scoped t;
  TopologyParent parent(t.io);
  auto scope = t.scope(parent.url(), "root");
  EXPECT_EQ(t.allows(scope, "sh"), true);
  t.now += 29s;
  EXPECT_EQ(t.allows(scope, "sh"), true);
  EXPECT_EQ(parent.reads(), 1);
  t.now += 2s;
  EXPECT_EQ(t.allows(scope, "sh"), true);
  EXPECT_EQ(parent.reads(), 2);

  t.now += 31s;
  parent.status_ = 401;
  auto refused = t.allows(scope, "sh");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "cluster topology status 401");
}

// Requests on several event loops ask at once while a slow read runs:
// they wait for it in turn and all take its answer.
TEST(ClusterScopeTest, CallersOnSeveralLoopsShareOneRead) {
  Scoped t;
  TopologyParent parent(t.io);
  parent.delay_ = 200ms;
  transport::EventLoops loops(4);
  ClusterScope scope(loops.executor(0), parent.url(), "root", "", t.client,
                     [&t] { return t.now; });
  constexpr int kPerLoop = 8;
  std::vector<std::future<Result<bool>>> answers;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    for (int k = 0; k < kPerLoop; ++k) {
      answers.push_back(boost::asio::co_spawn(
          loops.executor(i), scope.allows(Context::background(), k % 2 == 0 ? "sh" : "east2"),
          boost::asio::use_future));
    }
  }
  for (std::size_t n = 0; n < answers.size(); ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(answers[n].wait_for(30s), std::future_status::ready);
    EXPECT_EQ(answers[n].get(), n % 2 == 0);
  }
  EXPECT_EQ(parent.reads(), 1);
}

}  // namespace
}  // namespace korvo::relay
