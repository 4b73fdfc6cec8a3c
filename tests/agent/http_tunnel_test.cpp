#include "agent/tunnels/http_tunnel.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "base/encoding.h"
#include "support/io_thread.h"
#include "support/loopback_server.h"
#include "transport/http_server.h"

namespace korvo::agent {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

std::string gzipped(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string decoded(const std::string& base64) {
  auto bytes = base64Decode(base64);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<not base64>";
}

// A panel on loopback: "/size/N" answers N bytes, "/gzip" a compressed
// text when the request accepts gzip, "/moved" a redirect, "/hang" nothing
// for ten seconds; anything else is recorded and answered 201 with
// cookies and framing headers.
class HttpTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    panel_ = test::startLoopbackServer(io_.executor(),
                                       [this](transport::ServerExchange& ex) { return serve(ex); });
  }
  void TearDown() override { panel_->stop(); }

  net::Task<void> serve(transport::ServerExchange& ex) {
    const std::string path = ex.path();
    if (path.starts_with("/size/")) {
      co_await ex.reply(200, std::string(std::stoul(path.substr(6)), 'z'));
    } else if (path == "/gzip") {
      transport::ServerResponse res(http::status::ok, 11);
      if (ex.request()[http::field::accept_encoding].find("gzip") != std::string::npos) {
        res.set(http::field::content_encoding, "gzip");
        res.body() = gzipped("hello, compressed panel");
      } else {
        res.body() = "hello, plain panel";
      }
      co_await ex.respond(std::move(res));
    } else if (path == "/moved") {
      transport::ServerResponse res(http::status::found, 11);
      res.set(http::field::location, "/elsewhere");
      co_await ex.respond(std::move(res));
    } else if (path == "/hang") {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 10s);
      co_await t.async_wait(net::kNoThrow);
      co_await ex.reply(200, "late");
    } else {
      {
        std::lock_guard lock(mu_);
        seen_ = std::string(ex.request().method_string()) + " " +
                std::string(ex.request().target()) +
                " host=" + std::string(ex.request()[http::field::host]) +
                " x-test=" + std::string(ex.request()["X-Test"]) + " body=" + ex.request().body();
      }
      transport::ServerResponse res(http::status::created, 11);
      res.insert(http::field::set_cookie, "a=1");
      res.insert(http::field::set_cookie, "b=2");
      res.set("x-lower-case", "kept");
      res.set(http::field::content_type, "text/plain");
      res.body() = "created";
      co_await ex.respond(std::move(res));
    }
  }

  protocol::TunnelRequest request(const std::string& path, const std::string& target = "") {
    protocol::TunnelRequest r;
    r.ID = "req-1";
    r.Target = target.empty() ? "http://localhost:" + std::to_string(panel_->port()) : target;
    r.Method = "GET";
    r.Path = path;
    return r;
  }
  protocol::TunnelResponse run(protocol::TunnelRequest r, Duration commandTimeout = 120s) {
    return io_.run(executeTunnelRequest(Context::background(), commandTimeout, std::move(r)));
  }

  test::IoThread io_;
  std::shared_ptr<transport::HttpServer> panel_;
  std::mutex mu_;
  std::string seen_;
};

// The request as the panel gets it, and the answer as the Manager gets it.
TEST_F(HttpTunnelTest, RequestAndAnswerPassThrough) {
  auto r = request("/api/status page");
  r.Target += "/ignored?dropped=1";
  r.Method = "POST";
  r.RawQuery = "a=1&b=%2F";
  r.Headers = {{"X-Test", {"one"}}, {"Host", {"elsewhere.example"}}};
  r.BodyBase64 = base64Encode("hello panel");
  auto out = run(r);
  EXPECT_EQ(out.Error, "");
  EXPECT_EQ(out.ID, "req-1");
  EXPECT_EQ(out.StatusCode, 201);
  EXPECT_EQ(decoded(out.BodyBase64), "created");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(seen_, "POST /api/status%20page?a=1&b=%2F host=localhost:" +
                         std::to_string(panel_->port()) + " x-test=one body=hello panel");
  }
  EXPECT_EQ(out.Headers["Set-Cookie"], (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(out.Headers["Content-Type"], (std::vector<std::string>{"text/plain"}));
  EXPECT_EQ(out.Headers["X-Lower-Case"], (std::vector<std::string>{"kept"}));
  for (const char* gone : {"Content-Length", "Connection", "Transfer-Encoding"}) {
    EXPECT_FALSE(out.Headers.contains(gone)) << gone;
  }
}

// What the tunnel refuses or reports as a failure, and what it passes on
// unchanged.
TEST_F(HttpTunnelTest, RefusalsLimitsAndRedirects) {
  const std::string loopbackOnly = "Korvo panel target must be a loopback HTTP address";
  for (const std::string target :
       {"http://10.0.0.5:8080", "localhost:8080", "ftp://127.0.0.1/", "http://example.com"}) {
    auto out = run(request("/", target));
    EXPECT_EQ(out.Error, loopbackOnly) << target;
    EXPECT_EQ(out.StatusCode, 0);
  }
  // An https target on a loopback address is taken (and fails only at the
  // connection, nobody listening there).
  EXPECT_NE(run(request("/", "https://127.0.0.1:1")).Error, loopbackOnly);

  auto badBody = request("/");
  badBody.BodyBase64 = "not base64!";
  EXPECT_TRUE(run(badBody).Error.starts_with("decode tunnel request body: "));

  auto moved = run(request("/moved"));
  EXPECT_EQ(moved.StatusCode, 302);
  EXPECT_EQ(moved.Headers["Location"], (std::vector<std::string>{"/elsewhere"}));

  auto exact = run(request("/size/" + std::to_string(kMaxTunnelBody)));
  EXPECT_EQ(exact.Error, "");
  EXPECT_EQ(decoded(exact.BodyBase64).size(), kMaxTunnelBody);
  auto over = run(request("/size/" + std::to_string(kMaxTunnelBody + 1)));
  EXPECT_EQ(over.Error, "Korvo panel response exceeds 16 MiB");
  EXPECT_EQ(over.StatusCode, 0);
  EXPECT_EQ(over.BodyBase64, "");
}

// gzip is asked for and decoded when the Manager did not choose an
// encoding; otherwise the answer passes as it came.
TEST_F(HttpTunnelTest, GzipBothWays) {
  auto ours = run(request("/gzip"));
  EXPECT_EQ(decoded(ours.BodyBase64), "hello, compressed panel");
  EXPECT_FALSE(ours.Headers.contains("Content-Encoding"));

  auto theirs = request("/gzip");
  theirs.Headers = {{"Accept-Encoding", {"gzip"}}};
  auto raw = run(theirs);
  EXPECT_EQ(decoded(raw.BodyBase64), gzipped("hello, compressed panel"));
  EXPECT_EQ(raw.Headers["Content-Encoding"], (std::vector<std::string>{"gzip"}));

  auto identity = request("/gzip");
  identity.Headers = {{"Accept-Encoding", {"identity"}}};
  EXPECT_EQ(decoded(run(identity).BodyBase64), "hello, plain panel");
}

// The command time-out bounds a request (60 s at most); a silent panel
// fails it.
TEST_F(HttpTunnelTest, SilentPanelTimesOut) {
  EXPECT_EQ(tunnelTimeout(120s), 60s);
  EXPECT_EQ(tunnelTimeout(Duration(0)), 60s);
  EXPECT_EQ(tunnelTimeout(5s), 5s);
  const auto started = std::chrono::steady_clock::now();
  auto out = run(request("/hang"), 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(out.StatusCode, 0);
  EXPECT_NE(out.Error, "");
}

}  // namespace
}  // namespace korvo::agent
