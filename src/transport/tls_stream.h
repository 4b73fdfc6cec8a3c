// A TLS connection that drives OpenSSL on the non-blocking socket itself.
//
// Why not Asio's ssl::stream: it keeps two 17 KiB BIO-pair buffers and two
// 17 KiB engine buffers per connection for its whole life, and a read holds
// its buffer while it waits. A relay holds thousands of mostly idle TLS
// connections; here an idle one holds OpenSSL's session state and nothing
// else (its record buffers are given back whenever a read has to wait), and
// a reader may wait for readability without any buffer (async_wait_readable,
// then read_some).
//
// Records go to the socket through a BIO of our own rather than a BIO pair:
// it sends at once, and what the kernel does not take waits in a spill
// buffer that exists only while it holds bytes. OpenSSL thus never keeps a
// half-written record of its own, which is what lets one reader and one
// writer run at once (see "Reader and writer" below).
//
// Reader and writer. One read (async_read_some, read_some or
// async_wait_readable) and one write (async_write_some) may be in flight at
// once, on the connection's executor, as the WebSocket uses them; the
// handshake and the shutdown run alone. This holds because:
//  - after the handshake SSL_write never reads (renegotiation is refused,
//    and TLS 1.3 post-handshake messages are read by SSL_read), so a waiting
//    reader never loses bytes to the writer;
//  - SSL_read may write (an alert, the answer to a TLS 1.3 KeyUpdate): the
//    BIO always takes those bytes, behind whatever the writer left in the
//    spill, so OpenSSL never sees the writer's record and another one in
//    conflict (it fails the connection with "bad write retry" if it does);
//  - a write calls SSL_write only when the spill is empty and for one record
//    at most, so the spill never holds more than one record of data plus
//    the odd alert, and it completes only when the spill has left;
//  - what a read leaves in the spill is sent without waiting where the
//    kernel takes it, and otherwise by the next write or shutdown.
//
// Time limits: the TCP layer under the stream (next_layer(), and
// get_lowest_layer) has a tcp_stream's expires_after, expires_at and
// expires_never, which bound every wait of the TLS operations started after them;
// when the limit passes the socket is closed and the operations fail with
// beast::error::timeout, as they do on a tcp_stream.
#pragma once

#include <openssl/types.h>

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "transport/net.h"

namespace korvo::transport {

using TcpStream = net::beast::tcp_stream;

// The TCP connection under a TLS stream: the socket, and the time limits
// that the TLS stream applies to its own waits. (A tcp_stream's own timers
// would be held by every connection, idle or not, for nothing.)
class TlsTcp {
 public:
  using clock = std::chrono::steady_clock;
  using socket_type = net::asio::ip::tcp::socket;
  using executor_type = net::asio::any_io_executor;
  explicit TlsTcp(TcpStream&& tcp) : socket_(tcp.release_socket()) {}

  executor_type get_executor() { return socket_.get_executor(); }
  socket_type& socket() { return socket_; }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  void expires_after(clock::duration d) { expires_at(clock::now() + d); }
  void expires_at(clock::time_point t) {
    deadline_ = t;
    ++generation_;
  }
  void expires_never() {
    deadline_.reset();
    ++generation_;
  }
  const std::optional<clock::time_point>& deadline() const { return deadline_; }
  std::uint64_t generation() const { return generation_; }

 private:
  socket_type socket_;
  std::optional<clock::time_point> deadline_;
  std::uint64_t generation_ = 0;
};

namespace tlsdetail {

// What one attempt of an operation came to.
struct Step {
  enum Kind : std::uint8_t { kDone, kWantRead, kWantWrite };
  Kind kind = kDone;
  boost::system::error_code ec;
  std::size_t bytes = 0;
};

// The state of one connection, shared with the operations under way so that
// a handler that runs after the stream is gone finds it still there.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(TcpStream&& tcp, SSL_CTX* ctx);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  TlsTcp tcp;
  SSL* ssl = nullptr;

  Step handshake(bool client);
  Step read(net::asio::mutable_buffer into);
  // `state` carries, between attempts, how much of this write OpenSSL took.
  Step write(std::span<const net::asio::const_buffer> from, std::optional<std::size_t>& state);
  Step shutdown();
  // Bytes buffered in OpenSSL (plaintext, or records read ahead), readable
  // without the socket.
  bool pending() const;
  // Nothing to read until the socket becomes readable: the last read from
  // it took less than it asked for (or found nothing), and OpenSSL holds
  // nothing back.
  bool readWouldWait() const;
  // Gives OpenSSL's record buffers back unless they hold bytes not yet read.
  void releaseBuffers();

  // Around each wait on the socket: the time limit is checked and watched.
  boost::system::error_code beginWait();
  boost::system::error_code endWait(boost::system::error_code ec);

  // Called by the BIO.
  int bioRead(char* data, std::size_t size, std::size_t* read);
  int bioWrite(const char* data, std::size_t size, std::size_t* written);
  bool atEnd() const { return eof_; }

 private:
  Step failure(int result, bool handshaking);
  boost::system::error_code errorFor(int sslError);
  // Sends what the spill holds without waiting: true when it is empty
  // (or the socket failed, which `ec` says).
  bool flush(boost::system::error_code& ec);
  void armTimer();
  void onDeadline(std::uint64_t generation);

  std::vector<char> spill_;
  std::size_t spillFrom_ = 0;
  int sysError_ = 0;
  int waiters_ = 0;
  bool timedOut_ = false;
  bool drained_ = false;
  bool eof_ = false;
  bool handshakeStarted_ = false;
  bool handshakeDone_ = false;
  bool shutdownSent_ = false;
  bool timerArmed_ = false;
  std::uint64_t armedGeneration_ = 0;
  std::optional<net::asio::steady_timer> timer_;
};

// The one operation shape of the stream: attempt, wait for the socket when
// OpenSSL asks, attempt again. A result that comes without any wait is
// delivered through the executor, never from inside the initiating call.
template <typename Attempt, bool kWithBytes>
class Op {
 public:
  Op(std::shared_ptr<Core> core, Attempt attempt)
      : core_(std::move(core)), attempt_(std::move(attempt)) {}

  template <typename Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    switch (state_) {
      case kPosted:
        finish(self, result_.ec, result_.bytes);
        return;
      case kWaiting:
        ec = core_->endWait(ec);
        if (ec) return finish(self, ec, 0);
        break;
      case kStart:
        break;
    }
    const Step step = attempt_(*core_);
    if (step.kind == Step::kDone) return deliver(self, step);
    if (const auto wec = core_->beginWait()) return deliver(self, Step{Step::kDone, wec, 0});
    state_ = kWaiting;
    core_->tcp.socket().async_wait(step.kind == Step::kWantRead
                                       ? net::asio::ip::tcp::socket::wait_read
                                       : net::asio::ip::tcp::socket::wait_write,
                                   std::move(self));
  }

 private:
  enum State : std::uint8_t { kStart, kWaiting, kPosted };

  template <typename Self>
  void deliver(Self& self, const Step& step) {
    if (state_ != kStart) return finish(self, step.ec, step.bytes);
    result_ = step;
    state_ = kPosted;
    auto executor = core_->tcp.get_executor();
    net::asio::post(executor, std::move(self));
  }

  template <typename Self>
  void finish(Self& self, boost::system::error_code ec, std::size_t bytes) {
    core_.reset();
    if constexpr (kWithBytes) {
      self.complete(ec, bytes);
    } else {
      (void)bytes;
      self.complete(ec);
    }
  }

  std::shared_ptr<Core> core_;
  Attempt attempt_;
  Step result_;
  State state_ = kStart;
};

// How many buffers of a sequence one write looks at.
inline constexpr std::size_t kGatherBuffers = 64;

}  // namespace tlsdetail

class TlsStream {
 public:
  using executor_type = net::asio::any_io_executor;
  using next_layer_type = TlsTcp;
  using handshake_type = net::asio::ssl::stream_base::handshake_type;

  TlsStream(TcpStream&& tcp, SSL_CTX* ctx);
  TlsStream(TcpStream&& tcp, net::asio::ssl::context& ctx)
      : TlsStream(std::move(tcp), ctx.native_handle()) {}
  TlsStream(TlsStream&&) noexcept = default;
  TlsStream& operator=(TlsStream&& other) noexcept;
  // Closes the connection: an operation still under way ends with
  // operation_aborted, as on a socket that is destroyed.
  ~TlsStream();

  executor_type get_executor() { return core_->tcp.get_executor(); }
  next_layer_type& next_layer() { return core_->tcp; }
  SSL* native_handle() { return core_->ssl; }

  // Gives OpenSSL's record buffers back unless they hold part of a record:
  // for a connection put aside with no read waiting (a pooled one). A read
  // that has to wait, and a wait for readability, do it by themselves.
  void releaseBuffers();

  // A read now would find nothing: the socket is empty as far as the last
  // read knows, and OpenSSL holds nothing back. Then the wait comes first.
  bool readWouldWait() const { return core_->readWouldWait(); }
  // Bytes buffered in OpenSSL (plaintext, or records read ahead).
  bool pending() const { return core_->pending(); }

  // Without waiting: plaintext that is there now, or would_block when the
  // socket has to bring more first.
  std::size_t read_some(net::asio::mutable_buffer into, boost::system::error_code& ec);

  // Without waiting: the plaintext of `from` that OpenSSL took (one record
  // at most), or would_block when it took nothing. Bytes it took may still
  // wait for the socket: then `flushed` is false, and a later write (of
  // nothing if need be) sends them once the socket is writable.
  std::size_t write_some(std::span<const net::asio::const_buffer> from,
                         boost::system::error_code& ec, bool& flushed);

  template <typename Token>
  auto async_handshake(handshake_type type, Token&& token) {
    auto attempt = [client = type == handshake_type::client](tlsdetail::Core& c) {
      return c.handshake(client);
    };
    return start<false, void(boost::system::error_code)>(std::move(attempt),
                                                         std::forward<Token>(token));
  }

  // Sends close_notify (after anything still held back) and does not wait
  // for the peer's.
  template <typename Token>
  auto async_shutdown(Token&& token) {
    auto attempt = [](tlsdetail::Core& c) { return c.shutdown(); };
    return start<false, void(boost::system::error_code)>(std::move(attempt),
                                                         std::forward<Token>(token));
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    net::asio::mutable_buffer into;
    for (auto it = net::asio::buffer_sequence_begin(buffers);
         it != net::asio::buffer_sequence_end(buffers); ++it) {
      into = *it;
      if (into.size() > 0) break;
    }
    auto attempt = [into](tlsdetail::Core& c) { return c.read(into); };
    return start<true, void(boost::system::error_code, std::size_t)>(std::move(attempt),
                                                                     std::forward<Token>(token));
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::array<net::asio::const_buffer, tlsdetail::kGatherBuffers> from;
    std::size_t count = 0;
    for (auto it = net::asio::buffer_sequence_begin(buffers);
         it != net::asio::buffer_sequence_end(buffers) && count < from.size(); ++it) {
      if (net::asio::const_buffer b(*it); b.size() > 0) from[count++] = b;
    }
    auto attempt = [from, count, state = std::optional<std::size_t>()](tlsdetail::Core& c) mutable {
      return c.write(std::span<const net::asio::const_buffer>(from.data(), count), state);
    };
    return start<true, void(boost::system::error_code, std::size_t)>(std::move(attempt),
                                                                     std::forward<Token>(token));
  }

  // Completes when read_some may find something: plaintext already buffered,
  // or bytes on the socket (or the socket closed). Holds no buffer.
  template <typename Token>
  auto async_wait_readable(Token&& token) {
    auto attempt = [waited = false](tlsdetail::Core& c) mutable {
      if (waited || c.pending()) return tlsdetail::Step{};
      waited = true;
      // A read that came back with data keeps OpenSSL's buffer (read ahead
      // may have filled it with the record it returned); the wait does not.
      c.releaseBuffers();
      return tlsdetail::Step{tlsdetail::Step::kWantRead, {}, 0};
    };
    return start<false, void(boost::system::error_code)>(std::move(attempt),
                                                         std::forward<Token>(token));
  }

 private:
  template <bool kWithBytes, typename Signature, typename Attempt, typename Token>
  auto start(Attempt attempt, Token&& token) {
    return net::asio::async_compose<Token, Signature>(
        tlsdetail::Op<Attempt, kWithBytes>(core_, std::move(attempt)), token, core_->tcp.socket());
  }

  std::shared_ptr<tlsdetail::Core> core_;
};

}  // namespace korvo::transport
