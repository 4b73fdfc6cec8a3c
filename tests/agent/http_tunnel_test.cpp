#include "agent/tunnels/http_tunnel.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "fake-korvo/panel.h"
#include "support/canned_http.h"
#include "support/io_thread.h"

namespace korvo::agent {
namespace {

using namespace std::chrono_literals;

std::string decoded(const std::string& base64) {
  auto bytes = base64Decode(base64);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<not base64>";
}

// Requests through the tunnel to the panel simulator.
class HttpTunnelTest : public ::testing::Test {
 protected:
  protocol::TunnelRequest request(const std::string& path, const std::string& target = "") {
    protocol::TunnelRequest r;
    r.ID = "req-1";
    r.Target = target.empty() ? "http://localhost:" + std::to_string(panel_.port()) : target;
    r.Method = "GET";
    r.Path = path;
    return r;
  }
  protocol::TunnelResponse run(protocol::TunnelRequest r, Duration commandTimeout = 120s) {
    return io_.run(executeTunnelRequest(Context::background(), commandTimeout, std::move(r)));
  }

  test::IoThread io_;
  sim::FakeKorvoPanel panel_;
};

// The request as the panel gets it, and the answer as the Manager gets it.
TEST_F(HttpTunnelTest, RequestAndAnswerPassThrough) {
  auto r = request("/echo/status page");
  r.Target += "/ignored?dropped=1";
  r.Method = "POST";
  r.RawQuery = "a=1&b=%2F";
  r.Headers = {{"X-Test", {"one"}}, {"Host", {"elsewhere.example"}}};
  r.BodyBase64 = base64Encode("hello panel");
  auto out = run(r);
  EXPECT_EQ(out.Error, "");
  EXPECT_EQ(out.ID, "req-1");
  EXPECT_EQ(out.StatusCode, 201);
  EXPECT_EQ(decoded(out.BodyBase64), "POST /echo/status%20page?a=1&b=%2F");
  const auto seen = panel_.lastRequest();
  EXPECT_EQ(seen.host, "localhost:" + std::to_string(panel_.port()));
  EXPECT_EQ(seen.header("X-Test"), "one");
  EXPECT_EQ(seen.body, "hello panel");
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

// A query passes as the Manager wrote it, but for what a request line
// cannot hold: a '%' that starts no escape, and characters a query may not
// contain, are escaped. The scheme may come in any letter case, and a
// fragment is dropped.
TEST_F(HttpTunnelTest, QueriesAsWrittenAndTargetsInAnyCase) {
  auto r = request("/echo", "HTTP://LocalHost:" + std::to_string(panel_.port()) + "/x#part");
  r.RawQuery = "q=100%&ids[]=1&ok=%41&sp ace=\r\n";
  auto out = run(r);
  EXPECT_EQ(out.Error, "");
  EXPECT_EQ(out.StatusCode, 201);
  EXPECT_EQ(decoded(out.BodyBase64), "GET /echo?q=100%25&ids%5B%5D=1&ok=%41&sp%20ace=%0D%0A");
}

// Answers without a body whose header says gzip (to HEAD, a 204, a 304)
// are answers; a body of several gzip members decodes whole.
TEST_F(HttpTunnelTest, GzipWithoutBodyAndInMembers) {
  test::CannedHttpServer empty("HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\n\r\n");
  auto none = run(request("/", empty.url()));
  EXPECT_EQ(none.Error, "");
  EXPECT_EQ(none.StatusCode, 204);
  EXPECT_EQ(none.BodyBase64, "");

  const std::string members = sim::gzipText("one, ") + sim::gzipText("two");
  test::CannedHttpServer parts("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                               std::to_string(members.size()) + "\r\n\r\n" + members);
  auto both = run(request("/", parts.url()));
  EXPECT_EQ(both.Error, "");
  EXPECT_EQ(decoded(both.BodyBase64), "one, two");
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
  EXPECT_EQ(decoded(raw.BodyBase64), sim::gzipText("hello, compressed panel"));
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
