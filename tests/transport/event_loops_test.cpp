/*
 * Tests how EventLoops spreads network work over threads and keeps each piece on one of them.
 * Thread ids are the evidence: loopThreads records which thread runs each loop, and handlers or
 * coroutines later compare their own id with that record. The first test drives a server over raw
 * sockets through ask, the second runs client calls on each loop through runOn, and the third
 * stops the loops while a coroutine is still suspended. The helpers block the calling thread, so
 * they must not be called on a loop they wait for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/io_thread.h"
#include "transport/http_client.h"
#include "transport/http_server.h"
#include "transport/io_runtime.h"
#include "transport/websocket.h"

namespace korvo::transport {
namespace {

namespace asio = net::asio;
using namespace std::chrono_literals;

// The thread that runs each loop, asked on the loop itself.
std::vector<std::thread::id> loopThreads(EventLoops& loops) {
  std::vector<std::thread::id> ids;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    std::promise<std::thread::id> id;
    // The promise can be captured by reference because get() below waits for the handler before id
    // leaves scope. The loops must already be running, or that wait would never end.
    asio::post(loops.executor(i), [&id] { id.set_value(std::this_thread::get_id()); });
    ids.push_back(id.get_future().get());
  }
  return ids;
}

// Runs `task` on `executor` and waits (boundedly) for its result.
template <typename T>
T runOn(const asio::any_io_executor& executor, net::Task<T> task) {
  // Shared with the completion handler, because after a timeout runOn returns while the coroutine
  // may still finish and set the promise.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(executor, std::move(task), [promise](std::exception_ptr e, T value) {
    if (e) {
      promise->set_exception(e);
    } else {
      promise->set_value(std::move(value));
    }
  });
  if (future.wait_for(30s) != std::future_status::ready) {
    throw std::runtime_error("coroutine did not finish in time");
  }
  // Hands back the value, or rethrows here the exception the coroutine ended with.
  return future.get();
}

// One request on a kept-alive raw connection; the answer's body.
std::string ask(asio::ip::tcp::socket& socket, const std::string& path) {
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: loops\r\n\r\n";
  asio::write(socket, asio::buffer(req));
  asio::streambuf buf;
  const std::size_t header = asio::read_until(socket, buf, "\r\n\r\n");
  std::string text(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + header);
  const auto at = text.find("Content-Length: ");
  // 16 is the length of "Content-Length: ", so at + 16 is the first digit, and stoul stops at the
  // line's CR. An answer without the header counts as an empty body.
  const std::size_t length = at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
  // read_until may already have pulled in part of the body. With a 60-byte header, a length of 4
  // and 62 bytes buffered, 2 are still to be read; asking for more would block on the kept-alive
  // connection.
  if (buf.size() - header < length) asio::read(socket, buf, asio::transfer_exactly(length - (buf.size() - header)));
  std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  return all.substr(header, length);
}

TEST(EventLoopsTest, ConnectionsTakeTheLoopsInTurnAndStayOnTheirs) {
  EventLoops loops(3);
  const auto threads = loopThreads(loops);
  ASSERT_EQ(std::set(threads.begin(), threads.end()).size(), 3u);
  EXPECT_EQ(std::count(threads.begin(), threads.end(), std::this_thread::get_id()), 0);

  std::mutex mu;
  std::map<std::string, std::thread::id> servedOn;  // request path -> thread
  ServerOptions options;
  options.connectionLoops = loops.executors();
  auto server = HttpServer::create(
      loops.executor(0),
      [&](ServerExchange& ex) -> net::Task<void> {
        {
          std::lock_guard lock(mu);
          servedOn[ex.path()] = std::this_thread::get_id();
        }
        // A wait on the loop resumes the request on the same thread.
        asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
        co_await pause.async_wait(net::kNoThrow);
        const bool same = [&] {
          std::lock_guard lock(mu);
          return servedOn[ex.path()] == std::this_thread::get_id();
        }();
        co_await ex.reply(200, same ? "same" : "moved");
      },
      nullptr, options);
  auto bound = server->listen("127.0.0.1", 0);
  ASSERT_TRUE(bound.has_value());
  server->start();

  // Six connections one after the other, two requests on each.
  asio::io_context client;
  // Connecting one at a time makes the accept order equal to c, which the modulo check below
  // relies on.
  for (int c = 0; c < 6; ++c) {
    asio::ip::tcp::socket socket(client);
    socket.connect(*bound);
    for (int r = 0; r < 2; ++r) {
      EXPECT_EQ(ask(socket, "/c" + std::to_string(c) + "/r" + std::to_string(r)), "same");
    }
  }
  std::lock_guard lock(mu);
  for (int c = 0; c < 6; ++c) {
    SCOPED_TRACE(c);
    const std::string first = "/c" + std::to_string(c) + "/r0";
    // With three loops, connections 0 and 3 belong to loop 0, 1 and 4 to loop 1, 2 and 5 to loop
    // 2.
    EXPECT_EQ(servedOn[first], threads[static_cast<std::size_t>(c) % 3]);
    EXPECT_EQ(servedOn["/c" + std::to_string(c) + "/r1"], servedOn[first]);
  }
  server->stop();
}

TEST(EventLoopsTest, DialsAndExchangesStayOnTheCallersLoop) {
  // A peer elsewhere: an echo WebSocket and a plain answer.
  test::IoThread peerIo;
  auto peer = HttpServer::create(peerIo.executor(), [](ServerExchange& ex) -> net::Task<void> {
    if (ex.path() == "/plain") {
      co_await ex.reply(200, "plain");
      co_return;
    }
    auto ws = co_await ex.acceptWebSocket("", 1024);
    if (!ws) co_return;
    while (auto m = co_await (*ws)->read()) {
      if (!co_await (*ws)->write(m->data, false)) break;
    }
  });
  ASSERT_TRUE(peer->listen("127.0.0.1", 0).has_value());
  peer->start();
  const std::string base = "127.0.0.1:" + std::to_string(peer->port());

  EventLoops loops(3);
  const auto threads = loopThreads(loops);
  const HttpClient client(nullptr, 10s);
  for (std::size_t i = 0; i < loops.size(); ++i) {
    SCOPED_TRACE(i);
    const auto home = loops.executor(i);
    // Each step checks that it resumed on the caller's thread, and the
    // socket dialled lives on the caller's loop.
    const auto steps = runOn(home, [&]() -> net::Task<std::vector<bool>> {
      std::vector<bool> out;
      const auto here = [&] { return std::this_thread::get_id() == threads[i]; };
      WebSocketDialOptions options;
      options.dial.proxy = ProxySettings{};
      auto dialed = co_await dialWebSocket(Context::background(), "ws://" + base + "/ws", options);
      out.push_back(dialed.socket != nullptr && here());
      // Leaves a single false, which fails the comparison with six true values below without
      // touching the null socket.
      if (!dialed.socket) co_return out;
      out.push_back(dialed.socket->executor() == home);
      out.push_back((co_await dialed.socket->write("ping", false)).has_value() && here());
      auto echoed = co_await dialed.socket->read();
      out.push_back(echoed && echoed->data == "ping" && here());
      out.push_back((co_await dialed.socket->close(1000, "")).has_value() && here());
      HttpRequest req;
      req.url = "http://" + base + "/plain";
      auto answer = co_await client.send(Context::background(), std::move(req));
      out.push_back(answer && answer->body == "plain" && here());
      co_return out;
    }());
    EXPECT_EQ(steps, std::vector<bool>(6, true));
  }
  peer->stop();
}

TEST(EventLoopsTest, StopDestroysWorkHeldAcrossLoops) {
  // A coroutine waits on its own loop, for ever, holding an object of the
  // other loop in its frame. Stopping must destroy the frame while both
  // loops still exist (the sanitizer build sees a use after free
  // otherwise), whichever loop goes first.
  for (std::size_t holder : {0u, 1u}) {
    SCOPED_TRACE(holder);
    auto loops = std::make_unique<EventLoops>(2);
    std::promise<void> waiting;
    // co_spawn is given the lambda itself, not the result of calling it, and so keeps the captures
    // alive as long as the coroutine.
    asio::co_spawn(
        loops->executor(holder),
        [other = loops->executor(1 - holder), &waiting]() -> net::Task<void> {
          asio::steady_timer foreign(other);
          // An expiry at the greatest time point never comes, so the frame stays suspended until
          // something destroys it.
          asio::steady_timer own(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
          // Signals once both timers exist, so stop() below meets a frame that holds objects of
          // both loops.
          waiting.set_value();
          co_await own.async_wait(net::kNoThrow);
        },
        asio::detached);
    waiting.get_future().wait();
    loops->stop();
    loops.reset();
  }
}

}  // namespace
}  // namespace korvo::transport
