// A WebSocket used from ordinary threads: one reader thread and, at any
// time, one writer (callers serialise their writes). Every call blocks
// until its operation on the event loop is done; the end of a context or a
// write deadline aborts the connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "transport/io_runtime.h"
#include "transport/websocket.h"

namespace korvo::transport {

class BlockingWebSocket {
 public:
  BlockingWebSocket(IoRuntime& runtime, std::unique_ptr<WebSocket> socket);
  ~BlockingWebSocket();
  BlockingWebSocket(const BlockingWebSocket&) = delete;
  BlockingWebSocket& operator=(const BlockingWebSocket&) = delete;

  // Gives messages to `take` on the event loop as they are read, ahead of
  // read(): those it takes (true) never reach read(), and the next message
  // is read once it is done with one. Set before the first read.
  using LoopTaker = std::function<net::Task<bool>(const WsMessage&)>;
  void takeOnLoop(LoopTaker take) { take_ = std::move(take); }

  // The next message. Messages are read ahead on the event loop (a few
  // dozen at most), so that a busy connection hands them over in runs
  // instead of one thread switch each. The end of `ctx` while the read
  // waits starts a normal close (code 1000), so the read ends once the peer
  // answers, or after 2 seconds at most.
  Result<WsMessage> read(const Context& ctx);
  // One text (or binary) message, abandoned at `deadline`; an abandoned
  // write leaves the connection aborted. An ended `ctx` fails at once.
  Result<void> write(const Context& ctx, std::string data, bool binary,
                     std::chrono::steady_clock::time_point deadline);
  // The same from a coroutine on the event loop: abandoned after `limit`,
  // which leaves the connection aborted.
  net::Task<Result<void>> writeFromLoop(std::string data, bool binary, Duration limit);
  // A normal close with code and reason, waiting at most `limit` for the
  // peer; the connection is aborted afterwards in any case.
  void close(std::uint16_t code, const std::string& reason, Duration limit);
  void abort();

  const std::string& subprotocol() const { return socket_->subprotocol(); }
  std::optional<WsCloseInfo> closeInfo() const { return socket_->closeInfo(); }

 private:
  struct Inbox;
  static net::Task<void> readAhead(std::shared_ptr<WebSocket> socket, std::shared_ptr<Inbox> inbox,
                                   LoopTaker take);

  IoRuntime& runtime_;
  std::shared_ptr<WebSocket> socket_;
  std::shared_ptr<Inbox> inbox_;  // from the first read on
  LoopTaker take_;
};

}  // namespace korvo::transport
