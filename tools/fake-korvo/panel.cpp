/*
 * Answers loopback HTTP requests and WebSocket upgrades with fixed behaviour chosen by the request
 * path. The server runs serve() for an exchange, and serve() either fills one response and sends
 * it at its end or hands an upgrade to serveWebSocket(). Both record what the client sent through
 * remember(), and the echo loop queues how a connection closed. That record and that queue are
 * shared with the threads calling lastRequest() and nextEnd(), so mu_ guards them.
 */
#include "fake-korvo/panel.h"

#include <zlib.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/steady_timer.hpp>
#include <stdexcept>

#include "transport/url.h"

namespace korvo::sim {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

namespace {

constexpr const char* kIndexPage =
    "<!doctype html>\n<html><head><title>Korvo</title></head><body>\n"
    "<h1>Korvo panel</h1>\n<ul>\n<li><a href=\"/status\">status</a></li>\n"
    "<li><a href=\"/echo\">echo</a></li>\n</ul>\n</body></html>\n";

// Parses the leading digits, so "12ab" gives 12. Text without a number, or one too large, gives 0:
// "/size/" then has an empty body and "/slow/x" does not wait.
std::size_t number(const std::string& text) {
  try {
    return std::stoul(text);
  } catch (const std::exception&) {
    return 0;
  }
}

// Suspends this coroutine without blocking its thread, so other exchanges can go on. The timer
// lives in the coroutine frame until the wait ends.
net::Task<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(net::kNoThrow);
}

}  // namespace

std::string gzipText(std::string_view text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so the single Z_FINISH call below can finish without a
  // loop that grows the buffer.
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

std::string FakeKorvoPanel::Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (boost::iequals(key, name)) return value;
  }
  return "";
}

FakeKorvoPanel::FakeKorvoPanel(std::uint16_t port) {
  // The handler keeps `this`, so the panel must stay at its address and outlive the serving; the
  // destructor stops the server before the members go.
  server_ = transport::HttpServer::create(
      io_.executor(), [this](transport::ServerExchange& ex) { return serve(ex); });
  if (!server_->listen("127.0.0.1", port)) throw std::runtime_error("fake panel cannot listen");
  server_->start();
}

FakeKorvoPanel::~FakeKorvoPanel() { stop(); }

// Runs again from the destructor after an explicit call, so the server's stop() must bear being
// called twice.
void FakeKorvoPanel::stop() { server_->stop(); }

std::uint16_t FakeKorvoPanel::port() const { return server_->port(); }

std::string FakeKorvoPanel::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

FakeKorvoPanel::Request FakeKorvoPanel::lastRequest() const {
  std::lock_guard lock(mu_);
  return last_;
}

std::string FakeKorvoPanel::nextEnd(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wake-ups and an end queued before this call, which is returned
  // at once. Each entry is handed out once, oldest first.
  endsChanged_.wait_for(lock, limit, [&] { return !ends_.empty(); });
  if (ends_.empty()) return "<none>";
  std::string e = ends_.front();
  ends_.erase(ends_.begin());
  return e;
}

// Copies everything into owned strings, so the record does not depend on the exchange. The caller
// gets its own copy, which a later request replacing last_ cannot change.
FakeKorvoPanel::Request FakeKorvoPanel::remember(const transport::ServerRequest& req) {
  Request seen{std::string(req.method_string()), std::string(req.target()),
               std::string(req[http::field::host]), {}, req.body()};
  for (const auto& field : req) {
    seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  std::lock_guard lock(mu_);
  last_ = seen;
  return seen;
}

net::Task<void> FakeKorvoPanel::serve(transport::ServerExchange& ex) {
  const std::string path = ex.path();
  // Tested before the paths, because "/echo" exists both as a plain request and as an upgrade.
  if (ex.isWebSocketUpgrade()) {
    co_await serveWebSocket(ex, path);
    co_return;
  }
  const auto& req = ex.request();
  transport::ServerResponse res(http::status::ok, req.version());
  if (path == "/") {
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = kIndexPage;
  } else if (path == "/status") {
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"status":"ok","name":"korvo","panel":true})";
  } else if (path.starts_with("/echo")) {
    const Request seen = remember(req);
    res.result(http::status::created);
    // insert() adds a second field of the same name, where set() would replace the first cookie.
    res.insert(http::field::set_cookie, "a=1");
    res.insert(http::field::set_cookie, "b=2");
    res.set("x-lower-case", "kept");
    res.set(http::field::content_type, "text/plain");
    res.body() = seen.method + " " + seen.target;
  } else if (path.starts_with("/size/")) {
    res.body() = std::string(number(path.substr(6)), 'z');
  } else if (path == "/gzip") {
    if (req[http::field::accept_encoding].find("gzip") != std::string::npos) {
      res.set(http::field::content_encoding, "gzip");
      res.body() = gzipText("hello, compressed panel");
    } else {
      res.body() = "hello, plain panel";
    }
  } else if (path == "/moved") {
    res.result(http::status::found);
    res.set(http::field::location, "/elsewhere");
  } else if (path.starts_with("/slow/")) {
    co_await pause(std::chrono::milliseconds(number(path.substr(6))));
    res.body() = "slow";
  } else if (path == "/hang") {
    co_await pause(10s);
    res.body() = "late";
  } else {
    res.result(http::status::not_found);
    res.body() = "not found";
  }
  // Derives the length header from the body, so it must come after the branch that fills it.
  res.prepare_payload();
  co_await ex.respond(std::move(res));
}

net::Task<void> FakeKorvoPanel::serveWebSocket(transport::ServerExchange& ex, std::string path) {
  remember(ex.request());
  std::string chosen;
  // A client may repeat this header or join names with commas, so both the fields and their lists
  // are walked.
  const auto [first, last] = ex.request().equal_range("Sec-WebSocket-Protocol");
  for (auto offered = first; offered != last; ++offered) {
    std::string_view list = offered->value();
    // Stops at the first known name, so the client's order decides: "other, korvo.v2, korvo.v1"
    // gives "korvo.v2".
    while (chosen.empty() && !list.empty()) {
      const auto comma = list.find(',');
      std::string_view p = list.substr(0, comma);
      while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
      while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
      if (p == "korvo.v1" || p == "korvo.v2") chosen = p;
      list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
    }
  }
  const std::string query = ex.rawQuery();
  auto accepted = co_await ex.acceptWebSocket(chosen, 64u << 20);
  if (!accepted) co_return;
  std::shared_ptr<transport::WebSocket> ws = std::move(*accepted);
  if (path.starts_with("/close/")) {
    std::string reason = transport::queryValue(query, "reason");
    if (reason.empty()) reason = "bye";
    (void)co_await ws->close(static_cast<std::uint16_t>(number(path.substr(7))), reason);
    co_return;
  }
  if (path == "/silent") {
    co_await pause(30s);
    co_return;
  }
  if (path.starts_with("/big/")) {
    if (!co_await ws->write(std::string(number(path.substr(5)), 'b'), true)) co_return;
  }
  for (;;) {
    auto m = co_await ws->read();
    // A failed read ends the echo. Without close details a default is queued, so a waiting
    // nextEnd() still wakes.
    if (!m) {
      const auto info = ws->closeInfo().value_or(transport::WsCloseInfo{});
      std::lock_guard lock(mu_);
      ends_.push_back(std::to_string(info.code) + " " + info.reason);
      endsChanged_.notify_all();
      co_return;
    }
    if (!co_await ws->write(m->data, m->binary)) co_return;
  }
}

}  // namespace korvo::sim
