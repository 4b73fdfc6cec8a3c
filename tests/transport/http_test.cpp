/*
 * Exercises the HTTP client and server against each other and against hand-written peers, along
 * with URL parsing, query lookup and proxy choice. The fixtures run a loopback server on an
 * IoThread while the test thread makes blocking calls, so state that handlers share with a test
 * needs a lock or an atomic. Where the real server would not produce an answer, a canned server
 * supplies it, and TestProxy plays a forward proxy in front of a TLS server. Servers listen on
 * port 0 and tests ask for the port they got, so runs do not collide.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/field.hpp>
#include <future>
#include <memory>
#include <thread>

#include "support/canned_http.h"
#include "support/io_thread.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "transport/http_client.h"
#include "transport/http_server.h"

namespace korvo::transport {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;

// A loopback server whose routes the tests below rely on.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler keeps this, so the server has to be stopped before the fixture goes away;
    // TearDown sees to that.
    server_ = HttpServer::create(io_.executor(), [this](ServerExchange& ex) { return route(ex); });
    ASSERT_TRUE(server_->listen("127.0.0.1", 0).has_value());
    server_->start();
  }
  void TearDown() override { server_->stop(); }

  net::Task<void> route(ServerExchange& ex) {
    const std::string path = ex.path();
    if (path == "/slow") {
      // Far longer than the 200 ms limit and the 100 ms cancellation used against this route, so a
      // client that returns early did so by itself.
      asio::steady_timer t(co_await asio::this_coro::executor, 5s);
      co_await t.async_wait(net::kNoThrow);
      co_await ex.reply(200, "late");
    } else if (path == "/big") {
      co_await ex.reply(200, std::string(3000, 'x'));
    } else if (path == "/redirect") {
      // Location is relative here and in the two routes below, so the client has to resolve it
      // against the URL it asked for.
      ServerResponse res(http::status::see_other, 11);
      res.set(http::field::location, "/echo?from=redirect");
      co_await ex.respond(std::move(res));
    } else if (path == "/loop") {
      ServerResponse res(http::status::temporary_redirect, 11);
      res.set(http::field::location, "/loop");
      co_await ex.respond(std::move(res));
    } else if (path == "/to-auth") {
      ServerResponse res(http::status::found, 11);
      res.set(http::field::location, "/auth");
      co_await ex.respond(std::move(res));
    } else if (path == "/auth") {
      // A header that is absent reads as empty, so a request without credentials would be answered
      // with a bare "|".
      co_await ex.reply(200, std::string(ex.request()[http::field::authorization]) + "|" +
                                 std::string(ex.request()[http::field::cookie]));
    } else if (path == "/echo") {
      // Method, target, body and X-Test are joined by single spaces; an empty body therefore shows
      // as two spaces in a row.
      co_await ex.reply(200, std::string(ex.request().method_string()) + " " +
                                 std::string(ex.request().target()) + " " + ex.request().body() +
                                 " " + std::string(ex.request()["X-Test"]));
    } else {
      co_await ex.reply(404, "404 page not found\n");
    }
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  // Adds "X-Test: t" to the request, which lets /echo show whether headers survived. The default
  // limit, 1 << 20, lets 1048576 body bytes through, more than any route here sends.
  Result<HttpResponse> send(const HttpClient& client, std::string method, std::string path,
                            std::string body = "", std::size_t limit = 1 << 20,
                            Context ctx = Context::background()) {
    HttpRequest req{std::move(method), url(path), {{"X-Test", "t"}}, std::move(body)};
    return client.sendBlocking(ctx, req, limit);
  }

  test::IoThread io_;
  std::shared_ptr<HttpServer> server_;
};

TEST_F(HttpClientTest, RedirectsFollowRefuseOrStop) {
  HttpClient follow(nullptr, 10s, followRedirects, ProxySettings{});
  auto r = send(follow, "POST", "/redirect", "payload");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // A 303 turns the POST into a GET without a body; headers stay.
  EXPECT_EQ(r->body, "GET /echo?from=redirect  t");

  HttpClient refuse(nullptr, 10s, refuseRedirects, ProxySettings{});
  auto kept = send(refuse, "POST", "/redirect", "payload");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->status, 303);

  auto loop = send(follow, "GET", "/loop");
  ASSERT_FALSE(loop.has_value());
  // /loop redirects to itself, so the URL named in the error is the same whichever hop it is taken
  // from.
  EXPECT_EQ(loop.error().message(), "Get \"" + url("/loop") + "\": stopped after 10 redirects");

  std::vector<std::string> seen;
  // An error returned by the policy fails the whole request, unlike refuseRedirects above, which
  // hands back the 303 itself.
  HttpClient policy(nullptr, 10s, [&](const std::string& next, int) -> Result<bool> {
    seen.push_back(next);
    return fail("redirect refused by policy");
  }, ProxySettings{});
  auto refused = send(policy, "GET", "/redirect");
  ASSERT_FALSE(refused.has_value());
  // The policy is asked once, and with the absolute URL, although the server sent a relative
  // Location.
  EXPECT_EQ(seen, std::vector<std::string>{url("/echo?from=redirect")});
}

// Credentials follow a redirect only where they were meant to go: the
// same host and port, and not from https down to http.
TEST_F(HttpClientTest, CredentialsStayWithTheirHost) {
  HttpClient follow(nullptr, 10s, followRedirects, ProxySettings{});
  const std::vector<std::pair<std::string, std::string>> credentials = {
      {"Authorization", "Bearer s3cret"}, {"Cookie", "c=1"}, {"X-Test", "kept"}};
  // /to-auth redirects to /auth on the same host and port, so both credentials must arrive there
  // unchanged.
  auto same = follow.sendBlocking(Context::background(),
                                  HttpRequest{"GET", url("/to-auth"), credentials, ""});
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_EQ(same->body, "Bearer s3cret|c=1");

  // Created first because the redirect served by the next server contains its URL. Both run at
  // once, so they differ in port, and that alone must make the client drop the credentials.
  test::CannedHttpServer elsewhere("HTTP/1.1 204 No Content\r\n\r\n");
  test::CannedHttpServer away("HTTP/1.1 307 Temporary Redirect\r\nLocation: " +
                              elsewhere.url() + "/landing\r\nContent-Length: 0\r\n\r\n");
  auto moved = follow.sendBlocking(Context::background(),
                                   HttpRequest{"GET", away.url() + "/", credentials, ""});
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(moved->status, 204);
  const std::string seen = elsewhere.lastRequest();
  EXPECT_TRUE(seen.starts_with("GET /landing HTTP/1.1")) << seen;
  // An ordinary header still follows the redirect, which shows that Authorization and Cookie are
  // dropped selectively.
  EXPECT_NE(seen.find("X-Test: kept"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("s3cret"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("c=1"), std::string::npos) << seen;
}

TEST_F(HttpClientTest, TimeLimitCancellationAndBodyLimit) {
  HttpClient quick(nullptr, 200ms, followRedirects, ProxySettings{});
  const auto start = std::chrono::steady_clock::now();
  auto slow = send(quick, "GET", "/slow");
  ASSERT_FALSE(slow.has_value());
  // The bound lies below the 5 s delay of /slow, so passing it means the time limit ended the call
  // and not a late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_NE(slow.error().message().find("context deadline exceeded"), std::string::npos)
      << slow.error().message();

  // A zero duration sets no time limit: the next request has to survive until the cancellation,
  // and its error must say canceled, not deadline exceeded.
  HttpClient unlimited(nullptr, Duration(0), followRedirects, ProxySettings{});
  const Context ctx = Context::background().child();
  // The thread works on its own copy of ctx, and cancelling that copy must reach the one the
  // request was given. jthread joins on destruction, so no explicit join is needed.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto cancelled = send(unlimited, "GET", "/slow", "", 1 << 20, ctx);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "Get \"" + url("/slow") + "\": context canceled");

  // A body over the limit is cut, not refused: of the 3000 bytes sent, the first 1000 come back in
  // a successful response.
  auto big = send(unlimited, "GET", "/big", "", 1000);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->body, std::string(1000, 'x'));

  // Relies on nothing listening on loopback port 1, so that the connection itself fails.
  auto refused = HttpClient(nullptr, 1s, followRedirects, ProxySettings{})
                     .sendBlocking(Context::background(), HttpRequest{"GET", "http://127.0.0.1:1/", {}, ""});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("dial tcp"), std::string::npos);
}

// A server answering "ok" to every request, and raw connections to it.
class HttpServerTest : public ::testing::Test {
 protected:
  // Called by each test that wants the plain "ok" server, so that it can choose its options first.
  // The nullptr stands where the proxy test passes its TLS settings; without them the server
  // speaks plain HTTP.
  void start(ServerOptions options = {}) {
    server_ = HttpServer::create(
        io_.executor(), [](ServerExchange& ex) { return ex.reply(200, "ok"); }, nullptr, options);
    ASSERT_TRUE(server_->listen("127.0.0.1", 0).has_value());
    server_->start();
  }
  void TearDown() override {
    // Stays null in a test that ends before creating a server.
    if (server_) server_->stop();
  }
  asio::ip::tcp::socket connect() {
    asio::ip::tcp::socket conn(local_);
    conn.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    return conn;
  }

  test::IoThread io_;
  // Never run: the sockets made from it are used with blocking calls, which need no running loop.
  asio::io_context local_;
  std::shared_ptr<HttpServer> server_;
};

// A kept-alive connection may wait as long as it likes for its next
// request; the header's time limit counts from the request's first bytes.
TEST_F(HttpServerTest, IdleKeepAliveOutlivesTheHeaderLimit) {
  ServerOptions options;
  // The pause between the two exchanges below is 900 ms, three times this limit, so a timer
  // started while the connection is idle would cut it.
  options.headerTimeout = 300ms;
  start(options);
  auto conn = connect();
  const auto exchange = [&] {
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    boost::system::error_code ec;
    asio::write(conn, asio::buffer(request), ec);
    asio::streambuf answer;
    // The search is case-sensitive, so the "OK" of the status line does not match and the read
    // goes on to the body.
    asio::read_until(conn, answer, "ok", ec);
    return !ec;
  };
  ASSERT_TRUE(exchange());
  std::this_thread::sleep_for(900ms);
  EXPECT_TRUE(exchange());
  // A request begun and not finished is still cut at the limit.
  boost::system::error_code ec;
  // One header line without the closing blank line: the request has begun, so its time limit is
  // now running.
  asio::write(conn, asio::buffer(std::string("GET / HTTP/1.1\r\n")), ec);
  char byte;
  // Blocks until the server closes. The end must be an orderly one with no answer before it, hence
  // eof and not a reset or a byte read.
  conn.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// A request whose header is too large, or that is no HTTP, is answered
// with the reason before the connection closes.
TEST_F(HttpServerTest, OversizeAndMalformedHeadersAreAnswered) {
  start();
  const std::pair<std::string, std::string> cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(16384, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& [request, status] : cases) {
    auto conn = connect();
    boost::system::error_code ec;
    asio::write(conn, asio::buffer(request), ec);
    std::string answer;
    char buf[4096];
    // Reads until the server closes. The assignment runs before ec is tested, so the loop ends
    // when a read brings no bytes and reports an error, which includes end of stream.
    for (std::size_t n; (n = conn.read_some(asio::buffer(buf), ec)) > 0 || !ec;) {
      answer.append(buf, n);
    }
    EXPECT_TRUE(answer.starts_with(status)) << answer;
  }
}

// A handler learns that its client went away, also when the client sent a
// next request ahead, which the server still reads and answers after.
TEST_F(HttpServerTest, HandlerSeesItsClientGo) {
  // Atomic because the handler counts on the server's thread while the test reads and resets it on
  // its own.
  std::atomic<int> cancelled = 0;
  server_ = HttpServer::create(io_.executor(), [&](ServerExchange& ex) -> net::Task<void> {
    const Context ctx = Context::background().child();
    ex.cancelWhenClientGone(ctx);
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Holds only /held, for at most 2000 waits of 10 ms, about 20 seconds. If the client's
    // departure went unnoticed, the handler would still answer, and the count of 0 would fail the
    // test instead of hanging it.
    for (int i = 0; i < 2000 && ex.path() == "/held" && !ctx.done(); ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(net::kNoThrow);
    }
    // /next skips the wait and gets here at once; it must not add to the count, which is expected
    // to be 1 in both rounds.
    if (ctx.done()) ++cancelled;
    co_await ex.reply(200, ex.path());
  });
  ASSERT_TRUE(server_->listen("127.0.0.1", 0).has_value());
  server_->start();
  for (const bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "with a request sent ahead" : "alone");
    cancelled = 0;
    auto conn = connect();
    std::string request = "GET /held HTTP/1.1\r\nHost: x\r\n\r\n";
    if (pipelined) request += "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
    boost::system::error_code ec;
    asio::write(conn, asio::buffer(request), ec);
    // Closes the sending direction only: the server sees the end of input, while the answers can
    // still be read below.
    conn.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    std::string answer;
    char buf[4096];
    for (std::size_t n; (n = conn.read_some(asio::buffer(buf), ec)) > 0 || !ec;) {
      answer.append(buf, n);
    }
    EXPECT_EQ(cancelled.load(), 1);
    EXPECT_NE(answer.find("/held"), std::string::npos) << answer;
    // The second answer must be there exactly when the second request was sent, so a departed
    // sender does not cost it the requests already on the wire.
    EXPECT_EQ(answer.find("/next") != std::string::npos, pipelined) << answer;
  }
}

// Answers our server never gives: interim answers before the answer
// itself, header lines beyond Beast's default of 8 KiB, and a redirect
// whose Location does not parse (returned as it came when redirects are
// not followed).
TEST(HttpClientAnswersTest, InterimLargeHeadersAndUnparsableLocations) {
  struct Case {
    std::string name, answer;
    int status;
    std::string body;
  };
  // 10000 bytes in one value, above Beast's 8192-byte default for a whole header.
  const std::string cookie(10000, 'c');
  const std::vector<Case> cases = {
      {"100 Continue",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200,
       "ok"},
      {"103 Early Hints",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
       "HTTP/1.1 204 No Content\r\n\r\n",
       204, ""},
      {"10 KB cookie",
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=" + cookie + "\r\nContent-Length: 2\r\n\r\nok", 200,
       "ok"},
      {"unparsable Location",
       "HTTP/1.1 302 Found\r\nLocation: http://[::1\r\nContent-Length: 0\r\n\r\n", 302, ""},
  };
  // Redirects are refused so that the 302 case reaches the caller instead of being followed.
  const HttpClient client(nullptr, 10s, refuseRedirects, ProxySettings{});
  for (const auto& c : cases) {
    test::CannedHttpServer server(c.answer);
    auto r = client.sendBlocking(Context::background(),
                                 HttpRequest{"GET", server.url() + "/", {}, ""});
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
}

// A method or header that would carry a line break (and with it another
// header, or another request) is refused before any connection is made.
TEST(HttpClientAnswersTest, RefusesMethodsAndHeadersThatBreakLines) {
  test::CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const HttpClient client(nullptr, 10s, refuseRedirects, ProxySettings{});
  const std::string url = server.url() + "/";
  // Header errors carry this prefix with method and URL. Method errors come without it, as the
  // first two cases show.
  const std::string on = "Get \"" + url + "\": ";
  const std::vector<std::pair<HttpRequest, std::string>> cases = {
      {{"GET / HTTP/1.1\r\nX:", url, {}, ""}, R"(invalid method "GET / HTTP/1.1\r\nX:")"},
      {{"", url, {}, ""}, R"(invalid method "")"},
      {{"GET", url, {{"X-Test", "a\r\nHost: elsewhere"}}, ""},
       on + R"(invalid header field value for "X-Test")"},
      {{"GET", url, {{"X Test", "a"}}, ""}, on + R"(invalid header field name "X Test")"},
      {{"GET", url, {{"", "a"}}, ""}, on + R"(invalid header field name "")"},
  };
  for (const auto& [request, error] : cases) {
    auto r = client.sendBlocking(Context::background(), request);
    ASSERT_FALSE(r.has_value()) << error;
    EXPECT_EQ(r.error().message(), error);
  }
  // Has to be checked before the valid request below, which does connect.
  EXPECT_EQ(server.connections(), 0u);
  // A tab, and bytes beyond ASCII, are a value's own.
  auto fine = client.sendBlocking(Context::background(),
                                  HttpRequest{"GET", url, {{"X-Test", "a\tb \xc3\xa9"}}, ""});
  ASSERT_TRUE(fine.has_value()) << fine.error().message();
  EXPECT_EQ(fine->status, 200);
}

// Found by fuzz_urls: after the authority comes "/" or nothing, and an IP
// literal the transports cannot reach is refused.
TEST(ParseURLTest, RefusesWhatNoConnectionCouldUse) {
  const std::pair<const char*, const char*> refused[] = {
      {"http://a:80x/", R"(parse "http://a:80x/": invalid port ":80x" after host)"},
      {"http://user:p%40ss", R"(parse "http://user:p%40ss": invalid port ":p%40ss" after host)"},
      {"https://127.0.0.1:8443x/a",
       R"(parse "https://127.0.0.1:8443x/a": invalid port ":8443x" after host)"},
      {"http://[v1.x]/", R"(parse "http://[v1.x]/": unsupported IP literal "[v1.x]")"},
      {"https://a%0d%0aX-Injected%3a%20b.example/",
       R"(parse "https://a%0d%0aX-Injected%3a%20b.example/": invalid character in host "a%0d%0aX-Injected%3a%20b.example")"},
      {"http://a%20b/", R"(parse "http://a%20b/": invalid character in host "a%20b")"},
  };
  for (const auto& [url, message] : refused) {
    auto parsed = parseURL(url);
    ASSERT_FALSE(parsed.has_value()) << url;
    EXPECT_EQ(parsed.error().message(), message);
  }
  // A colon with no digits after it falls back to the scheme's port, 80 for http, and the query
  // stays part of the target.
  auto emptyPort = parseURL("http://a:/x?y");
  ASSERT_TRUE(emptyPort.has_value());
  EXPECT_EQ(emptyPort->port, "80");
  EXPECT_EQ(emptyPort->target, "/x?y");
  // The brackets belong to the URL's syntax and are stripped from the host; a missing path becomes
  // "/".
  auto bare = parseURL("wss://[::1]:9");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->host, "::1");
  EXPECT_EQ(bare->target, "/");
}

// Found by fuzz_urls: the query is the view's text and nothing after it,
// and an empty view is read without touching what lies beyond.
TEST(QueryValueTest, ReadsOnlyTheViewsText) {
  const std::string text = "node_id=n1&assignment_epoch=7&x";
  const std::string_view all(text);
  EXPECT_EQ(queryValue(all, "assignment_epoch"), "7");
  // The first 10 characters are "node_id=n1", so the second key lies outside this view although it
  // follows in memory.
  EXPECT_EQ(queryValue(all.substr(0, 10), "node_id"), "n1");
  EXPECT_EQ(queryValue(all.substr(0, 10), "assignment_epoch"), "");
  EXPECT_EQ(queryValue(all.substr(11, 18), "assignment_epoch"), "7");
  // Characters 11 to 27 are "assignment_epoch=", one short of the "7" that the line above
  // includes. The value must be empty, even though the digit is the very next byte.
  EXPECT_EQ(queryValue(all.substr(11, 17), "assignment_epoch"), "");
  // A heap block of one byte with no terminator, so a read past the view leaves the allocation,
  // where a memory checker can notice it.
  const std::unique_ptr<char[]> unterminated(new char[1]{'a'});
  EXPECT_EQ(queryValue(std::string_view(unterminated.get(), 0), "a"), "");
  EXPECT_EQ(queryValue(std::string_view(unterminated.get(), 1), "a"), "");
  // The value is split off at the raw "&" and decoded afterwards: "c+d%26" gives "c d&", and the
  // escaped "&" does not end it.
  EXPECT_EQ(queryValue("k=c+d%26&a", "k"), "c d&");
}

TEST(ProxySettingsTest, ChoosesProxyByScheme) {
  // The proxy for http, the proxy for https, then the comma-separated exceptions, where spaces
  // around an entry do not count.
  const ProxySettings p{"http://plain-proxy:3128", "corp-proxy:8080",
                        "skip.example, .internal.test,10.0.0.0/8, exact.host:8443,[2001:db8::1]"};
  struct Case {
    const char* url;
    const char* proxy;  // host:port, or "" for direct
  };
  // A plain name covers itself and its subdomains at a label boundary, so "noskip.example" is not
  // covered; a leading dot covers subdomains alone. An address range is matched by prefix, a port
  // narrows an entry to that port, and loopback hosts go direct though no entry names them.
  const Case cases[] = {
      {"https://manager.example.com/x", "corp-proxy:8080"},
      {"http://manager.example.com/x", "plain-proxy:3128"},
      {"https://127.0.0.1:8443/", ""},
      {"https://localhost/", ""},
      {"https://[::1]:9/", ""},
      {"https://skip.example/", ""},
      {"https://a.skip.example/", ""},
      {"https://noskip.example/", "corp-proxy:8080"},
      {"https://internal.test/", "corp-proxy:8080"},
      {"https://db.internal.test/", ""},
      {"https://10.2.3.4/", ""},
      {"https://11.2.3.4/", "corp-proxy:8080"},
      {"https://exact.host:8443/", ""},
      {"https://exact.host:9443/", "corp-proxy:8080"},
      {"https://[2001:db8::1]:443/", ""},
  };
  for (const Case& c : cases) {
    auto target = parseURL(c.url);
    ASSERT_TRUE(target.has_value()) << c.url;
    auto proxy = p.proxyFor(*target);
    ASSERT_TRUE(proxy.has_value()) << c.url;
    // An empty scheme in the result means a direct connection, which the table writes as "".
    EXPECT_EQ(proxy->scheme.empty() ? std::string() : proxy->hostPort(), c.proxy) << c.url;
  }
  const ProxySettings all{"", "", "*"};
  EXPECT_TRUE(all.proxyFor(*parseURL("https://x.test/"))->scheme.empty());
}

// Found by fuzz_urls: an entry without a host part (read as an empty
// name, it matched every host ending in ".") matches nothing.
TEST(ProxySettingsTest, EntriesWithoutAHostMatchNothing) {
  // Each entry lacks a host, with or without brackets and port. The URL ending in "." is the one
  // an empty name could match as a suffix; the other two must keep the proxy as well.
  const ProxySettings p{"", "corp-proxy:8080", ":443, [], []:443,:,[]:"};
  for (const char* url : {"https://x.test./", "https://x.test/", "https://10.0.0.1/"}) {
    auto proxy = p.proxyFor(*parseURL(url));
    ASSERT_TRUE(proxy.has_value()) << url;
    EXPECT_EQ(proxy->hostPort(), "corp-proxy:8080") << url;
  }
}

// A forward proxy on loopback: CONNECT opens a tunnel to the test server
// whatever host was asked for; other requests are answered by the proxy
// itself with the target it received.
class TestProxy {
 public:
  TestProxy(asio::any_io_executor ex, std::uint16_t upstreamPort)
      : acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}), upstream_(upstreamPort) {
    // The detached coroutine uses this object until the acceptor fails, so close() must be called
    // before the proxy is destroyed.
    asio::co_spawn(ex, accept(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Closes the listener on its own thread and waits until the accept loop
  // has ended, so the proxy can be destroyed safely afterwards.
  void close() {
    // Posted because the accept loop uses the acceptor on that thread, and an Asio socket object
    // must not be used from two threads at once.
    asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
    // A promise gives out its future once, so close() can be called a single time per proxy.
    EXPECT_EQ(stopped_.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

 private:
  net::Task<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(net::kNoThrow);
      // Closing the acceptor completes the pending accept with an error; that is how close() ends
      // this loop.
      if (ec) {
        stopped_.set_value();
        co_return;
      }
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(s)), asio::detached);
    }
  }
  // Copies one direction until it ends or fails. The sockets are references, so the caller keeps
  // them alive for the whole coroutine.
  static net::Task<void> pipe(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
    char buf[8192];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), net::kNoThrow);
      if (ec) break;
      // async_write finishes when all n bytes are sent, so buf can be reused for the next read.
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), net::kNoThrow);
      if (wec) break;
    }
    boost::system::error_code ignored;
    // Passes the end of input on to the other side while leaving the opposite direction open, so
    // an answer still in flight is not cut off.
    to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  net::Task<void> serve(asio::ip::tcp::socket client) {
    asio::streambuf buf;
    auto [ec, n] = co_await asio::async_read_until(client, buf, "\r\n\r\n", net::kNoThrow);
    if (ec) co_return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    {
      // Locked for this block alone, so the mutex is not held across a co_await; requests() takes
      // it from the test's thread.
      std::lock_guard lock(mu_);
      requests_.push_back(head.substr(0, head.find("\r\n")));
    }
    if (head.starts_with("CONNECT ")) {
      asio::ip::tcp::socket up(client.get_executor());
      auto [cec] = co_await up.async_connect({asio::ip::make_address("127.0.0.1"), upstream_},
                                             net::kNoThrow);
      const std::string answer = cec ? "HTTP/1.1 502 Bad Gateway\r\n\r\n" : "HTTP/1.1 200 OK\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(answer), net::kNoThrow);
      if (cec) co_return;
      // Fetched before client is moved into the pair below, where it is no longer usable.
      auto ex = client.get_executor();
      // Both directions use both sockets and may end in either order. Shared ownership keeps the
      // pair until the later of the two is done.
      auto shared = std::make_shared<std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket>>(
          std::move(client), std::move(up));
      asio::co_spawn(ex, [shared]() { return pipe(shared->second, shared->first); }, asio::detached);
      co_await pipe(shared->first, shared->second);
      co_return;
    }
    const std::string target = head.substr(head.find(' ') + 1, head.find(" HTTP/") - head.find(' ') - 1);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) +
                               "\r\nConnection: close\r\n\r\n" + target;
    co_await asio::async_write(client, asio::buffer(answer), net::kNoThrow);
  }

  asio::ip::tcp::acceptor acceptor_;
  std::promise<void> stopped_;
  std::uint16_t upstream_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST(HttpProxyTest, HttpsThroughConnectTunnelAndHttpInAbsoluteForm) {
  test::TempDir tmp;
  test::TestPKI pki;
  const auto cert = pki.server({"manager.korvo.test"});
  test::IoThread io;
  auto tls = ServerTLS::fromPem(cert.certificatePem, cert.privateKeyPem, "");
  ASSERT_TRUE(tls.has_value());
  auto server = HttpServer::create(
      io.executor(),
      [](ServerExchange& ex) -> net::Task<void> { co_await ex.reply(200, "via " + ex.path()); },
      *tls);
  ASSERT_TRUE(server->listen("127.0.0.1", 0).has_value());
  server->start();
  TestProxy proxy(io.executor(), server->port());
  const std::string proxyURL = "127.0.0.1:" + std::to_string(proxy.port());

  // ClientTLS takes the CA as a file path, so the generated certificate has to be written out
  // first.
  test::writeTextFile(tmp.file("ca.pem"), pki.caPem());
  auto clientTLS = ClientTLS::create(tmp.file("ca.pem"), "", nullptr);
  ASSERT_TRUE(clientTLS.has_value());
  // The http proxy URL carries a user and password while the https one is a bare host and port, so
  // both spellings are covered. The empty last field exempts no host.
  HttpClient client(*clientTLS, 10s, followRedirects,
                    ProxySettings{"http://user:secret@" + proxyURL, proxyURL, ""});
  // The name is never resolved here: only the proxy sees it.
  const std::string target = "manager.korvo.test:" + std::to_string(server->port());
  auto tunnelled = client.sendBlocking(Context::background(),
                                       HttpRequest{"GET", "https://" + target + "/enroll", {}, ""});
  ASSERT_TRUE(tunnelled.has_value()) << tunnelled.error().message();
  // The "via " prefix is written by the TLS server's handler, so the request went through the
  // tunnel and was not answered by the proxy.
  EXPECT_EQ(tunnelled->body, "via /enroll");

  auto plain = client.sendBlocking(Context::background(),
                                   HttpRequest{"GET", "http://plain.korvo.test/x?y=1", {}, ""});
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  // Here the proxy answers itself and returns the target it was sent: the full URL, not only the
  // path.
  EXPECT_EQ(plain->body, "http://plain.korvo.test/x?y=1");
  // The calls block one after the other, which fixes the order. The request inside the tunnel is
  // encrypted, so the proxy sees its CONNECT line and not "/enroll".
  EXPECT_EQ(proxy.requests(), (std::vector<std::string>{"CONNECT " + target + " HTTP/1.1",
                                                        "GET http://plain.korvo.test/x?y=1 HTTP/1.1"}));
  server->stop();
  // Must happen while io still runs, since closing is posted to its thread; proxy is declared
  // after io and so is destroyed before it.
  proxy.close();
}

}  // namespace
}  // namespace korvo::transport
