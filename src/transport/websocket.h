// WebSocket connections, client and server side, behind one interface: a
// message reader and a message writer that may run at the same time (one
// of each), a close with code and reason, and an abort for cancellation.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "transport/connection.h"
#include "transport/net.h"

namespace korvo::transport {

struct WsMessage {
  std::string data;
  bool binary = false;
};

struct WsCloseInfo {
  std::uint16_t code = 0;
  std::string reason;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next whole message. After the peer closed, fails and closeInfo()
  // holds its code and reason.
  virtual net::Task<Result<WsMessage>> read() = 0;
  // A small message leaves with whatever else is written in this turn of
  // the event loop (one gathered write for them all), or with `kNow` at
  // once, as far as the kernel takes it: for a writer that knows nothing
  // more follows now, which saves the loop a turn.
  enum class Send { kWithThisTurn, kNow };
  virtual net::Task<Result<void>> write(std::string data, bool binary,
                                        Send send = Send::kWithThisTurn) = 0;
  // Sends a close frame and waits for the peer's (or for a failure).
  virtual net::Task<Result<void>> close(std::uint16_t code, std::string reason) = 0;
  // Closes the socket at once; pending operations fail. Runs on the
  // connection's executor.
  virtual void abort() = 0;
  virtual net::asio::any_io_executor executor() = 0;
  // The TCP socket under the connection (to close it from outside, on the
  // connection's executor).
  virtual net::asio::ip::tcp::socket* lowestSocket() = 0;
  virtual std::optional<WsCloseInfo> closeInfo() const = 0;
  // Bounds the bytes of messages written but not yet handed to the
  // kernel: a writer waits while they reach `bytes` (zero: only the count
  // bound), and one message of any size always passes an empty queue.
  virtual void limitQueuedWrites(std::size_t bytes) = 0;
  // The subprotocol agreed in the handshake, or empty.
  virtual const std::string& subprotocol() const = 0;
  // Whether bytes of a next message have arrived and wait in the
  // connection: a reader that hands messages on lets them gather while
  // more are at hand, and sends at once when none are.
  virtual bool inputWaiting() const = 0;
  // Whether a message of `bytes` written now is taken without its writer
  // waiting: it is small, and nothing else is queued or being written.
  virtual bool takesAtOnce(std::size_t bytes) const = 0;
  // Whether read() now would wait for the peer: nothing of a message is
  // buffered, and the last read left the socket empty.
  virtual bool readWouldWait() const = 0;
  // For a reader of many mostly idle connections: instead of waiting
  // inside read(), with its frames, it parks here holding only `ready`,
  // which runs on the connection's executor once read() may find something
  // (bytes of a message or of the peer's close, a failure, an abort; pings
  // and pongs are taken meanwhile). The reader then calls read(): a close()
  // meanwhile counts on it for the peer's answer. Not while a read() is
  // under way.
  virtual void whenReadable(std::function<void()> ready) = 0;
  // A message that is already here whole, in one frame, taken as read()
  // would take it; nothing for anything else (read() then reads it). Not
  // while a read() is under way.
  virtual std::optional<WsMessage> takeBuffered() = 0;
  // Writes `data` as write() would, when it is taken without its writer
  // waiting (takesAtOnce); otherwise false, with `data` as it was.
  virtual bool writeAtOnce(std::string& data, bool binary, Send send) = 0;
};

struct WebSocketDialOptions {
  DialOptions dial;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> subprotocols;
  std::size_t readLimit = 0;  // bytes per message; zero for the library default
  Duration handshakeTimeout = std::chrono::seconds(30);
  // Keep-alive: after half of this without anything received, a ping is
  // sent; when nothing at all arrives within the whole of it (give or take
  // an eighth: the checks of many connections share wake-ups), the
  // connection is given up and reads fail. Zero turns it off. Every RFC 6455
  // peer answers pings, so a live peer never notices.
  Duration idleTimeout = Duration(0);
};

// A refused upgrade: the answer's status and body. A 101 answer that
// does not complete the handshake (no upgrade, a wrong accept key, a
// subprotocol that was not offered) is one too.
struct WebSocketRefusal {
  int status = 0;
  std::string body;
};

struct WebSocketDialResult {
  std::unique_ptr<WebSocket> socket;  // set on success
  std::optional<WebSocketRefusal> refused;
  std::optional<Error> error;  // set when socket is not
};

// While held, what is written to the connection waits in the kernel until
// a full segment can go or the hold ends (TCP_CORK): a writer that knows
// more messages follow sends a burst in few segments instead of one each.
void holdSegments(WebSocket& socket, bool hold);

// Sends a close frame and waits for the peer's answer at most `limit`;
// then the connection is cut. Never fails.
net::Task<void> closeWithin(std::shared_ptr<WebSocket> socket, std::uint16_t code,
                            std::string reason, Duration limit);

// Connects to a ws, wss, http or https URL and performs the upgrade.
net::Task<WebSocketDialResult> dialWebSocket(const Context& ctx, const std::string& url,
                                             WebSocketDialOptions options);

// Server side: answers the upgrade request already read from `stream`,
// choosing `subprotocol` (may be empty). The connection gets the library's
// suggested server time limits (a client silent for five minutes is
// dropped). Defined for TcpStream and TlsStream.
template <typename Stream>
net::Task<Result<std::unique_ptr<WebSocket>>> acceptWebSocket(
    Stream stream, const boost::beast::http::request<boost::beast::http::string_body>& request,
    std::string subprotocol, std::size_t readLimit);

}  // namespace korvo::transport
