// WebSocket connections of our own over Asio streams; Beast parses and
// writes the HTTP of the opening handshake only.
//
// Why not Beast's websocket::stream: a relay holds two connections per
// node, mostly idle, and forwards many small messages. Beast's stream keeps
// a read buffer and, on the client side, a 4 KiB masking buffer for the
// life of the connection, writes every message with its own system call and
// re-arms its idle timer on every read. Here an idle connection, plain or
// TLS, holds no buffer at all (it waits for readability, then reads), a busy
// one reads many frames per system call, the messages written in one turn of
// the event loop or while a write is under way leave together in one
// gathered write, a client masks the message in place, and the keep-alive
// is a timer that ticks a few times per idle period whatever the traffic.
#include "transport/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstring>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/encoding.h"
#include "base/strings.h"
#include "transport/http_fields.h"
#include "transport/websocket_frames.h"

namespace korvo::transport {
namespace asio = net::asio;
namespace beast = net::beast;
namespace http = beast::http;
namespace wserror = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Bytes asked of the kernel per read while messages arrive.
constexpr std::size_t kReadChunk = 16 * 1024;
// Bytes a plain connection's first read of a message takes: a typical
// control message whole.
constexpr std::size_t kFirstReadBytes = 512;
// The read limit when the caller sets none.
constexpr std::size_t kDefaultReadLimit = 16u << 20;
// Messages that may wait behind a write under way before senders are held.
constexpr std::size_t kQueueDepth = 64;
// The bytes of payload one gathered write takes at most (beyond a single
// larger frame): large enough for many small messages per system call,
// small enough that large ones stream instead of going out in one burst.
constexpr std::size_t kBatchBytes = 256 * 1024;
// Messages from this size on leave at once when nothing else is being
// written; smaller ones wait for the end of the event loop's turn.
constexpr std::size_t kDirectBytes = 16 * 1024;
// The keep-alive looks at the connection this many times per idle period:
// silent for half of it, a ping goes out; silent for all of it, the
// connection is given up.
constexpr int kKeepAliveTicks = 4;
// Ticks fall on a grid of this many parts of a tick (at most a second), so
// that the ticks of all the connections on one event loop that fall due in
// the same grid step share one wake-up instead of one each: with thousands
// of mostly idle connections these wakes would cost about as much as the
// messages. A tick is late by less than one step, a give-up by less than an
// eighth of the idle period.
constexpr int kKeepAliveGridPerTick = 8;
constexpr Duration kKeepAliveGridMax = std::chrono::seconds(1);
// How long a refused peer may go on sending before its connection is cut.
constexpr Duration kLingerLimit = std::chrono::seconds(5);
// The handshake answer's header lines, as much as the HTTP client takes.
constexpr std::uint32_t kHandshakeHeaderLimit = 1 << 20;
// How much of a refused upgrade's body is read.
constexpr std::size_t kRefusalBodyBytes = 4096;

// Received bytes not yet taken: a heap block that exists only while it
// holds something or a read is filling it.
class InBuffer {
 public:
  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for `want` bytes after what is held.
  asio::mutable_buffer prepare(std::size_t want) {
    if (capacity_ - end_ < want) {
      const std::size_t held = size();
      if (begin_ > 0 && capacity_ - held >= want) {
        std::memmove(data_.get(), data_.get() + begin_, held);
      } else {
        const std::size_t capacity = std::max(held + want, capacity_ * 2);
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        if (held > 0) std::memcpy(bigger.get(), data_.get() + begin_, held);
        data_ = std::move(bigger);
        capacity_ = capacity;
      }
      begin_ = 0;
      end_ = held;
    }
    return {data_.get() + end_, capacity_ - end_};
  }
  void commit(std::size_t n) { end_ += n; }
  void append(std::string_view bytes) {
    auto room = prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
  }
  void releaseIfEmpty() {
    if (size() == 0 && data_) {
      data_.reset();
      capacity_ = begin_ = end_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

// Masks for a client's frames: unpredictable, drawn from the system's
// generator a batch at a time, one pool per thread for all connections.
std::array<std::uint8_t, 4> nextMask() {
  thread_local Bytes pool;
  thread_local std::size_t used = 0;
  if (used + 4 > pool.size()) {
    auto fresh = randomBytes(4096);
    pool = fresh ? std::move(*fresh) : Bytes(4096, 0x5a);
    used = 0;
  }
  std::array<std::uint8_t, 4> mask;
  std::memcpy(mask.data(), pool.data() + used, 4);
  used += 4;
  return mask;
}

// One frame waiting to be written.
struct Outgoing {
  std::array<char, ws::kMaxHeaderBytes> header{};
  std::uint8_t headerSize = 0;
  std::string payload;
  // For the one who waits for this frame to leave (a close).
  struct Waiter* waiter = nullptr;
};

struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex)
      : signal(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer signal;
  error_code ec;
  bool done = false;
};

// Waits until `flag` is set; whoever sets it cancels `timer`.
net::Task<void> waitFor(asio::steady_timer& timer, const bool& flag) {
  while (!flag) (void)co_await timer.async_wait(net::kNoThrow);
}

template <typename Stream>
class Connection final : public std::enable_shared_from_this<Connection<Stream>> {
  static constexpr bool kPlain = std::is_same_v<Stream, TcpStream>;

 public:
  Connection(Stream&& stream, bool client, std::size_t readLimit, std::string subprotocol)
      : stream_(held(std::move(stream))),
        client_(client),
        readLimit_(readLimit > 0 ? readLimit : kDefaultReadLimit),
        subprotocol_(std::move(subprotocol)),
        signal_(stream_.get_executor(), asio::steady_timer::time_point::max()) {
    error_code ignored;
    socket().non_blocking(true, ignored);
  }

  // Bytes that came with the handshake's answer.
  void preload(std::string_view bytes) {
    if (!bytes.empty()) in_.append(bytes);
  }

  tcp::socket& socket() {
    if constexpr (kPlain) {
      return stream_;
    } else {
      return beast::get_lowest_layer(stream_).socket();
    }
  }
  asio::any_io_executor executor() { return stream_.get_executor(); }
  const std::string& subprotocol() const { return subprotocol_; }
  bool inputWaiting() const { return in_.size() > 0; }
  bool takesAtOnce(std::size_t bytes) const {
    return !writing_ && !writeError_ && !closeSent_ && waitingSenders_ == 0 &&
           bytes < kDirectBytes;
  }
  std::optional<WsCloseInfo> closeInfo() const { return closeInfo_; }
  bool readWouldWait() const {
    return in_.size() == 0 && !readError_ && !closeReading_ && nothingToRead();
  }

  void whenReadable(std::function<void()> ready) {
    if (!readWouldWait()) {
      asio::post(executor(), std::move(ready));
      return;
    }
    parked_ = true;
    waitParked(std::move(ready));
  }

  net::Task<Result<WsMessage>> read() {
    // A close that is reading the peer's answer owns the reading side.
    if (closeReading_) co_await waitFor(signal_, readEnded_);
    if (readError_) co_return fail(*readError_);
    reading_ = true;
    {
      // The wait for the next message happens here, so that a connection
      // that waits (most do, most of the time) holds this frame alone.
      error_code ec = std::exchange(parkError_, {});
      if (!ec && in_.size() == 0) ec = co_await receiveFirst();
      if (ec) {
        reading_ = false;
        co_return fail(ioFailed(ec));
      }
    }
    auto message = co_await readMessage(false);
    reading_ = false;
    co_return message;
  }

  net::Task<Result<void>> write(std::string data, bool binary, WebSocket::Send send) {
    if (!writeError_ && closeSent_)
      co_return fail(net::netError("websocket write", wserror::error::closed));
    // Senders beyond the queue's bounds wait their turn, in the order they
    // came.
    if (waitingSenders_ > 0 || queueFull()) {
      ++waitingSenders_;
      do {
        (void)co_await signal_.async_wait(net::kNoThrow);
      } while (!writeError_ && queueFull());
      --waitingSenders_;
      // Whoever came after this sender looks again.
      if (waitingSenders_ > 0 && !queueFull()) signal_.cancel();
    }
    if (writeError_) co_return fail(*writeError_);
    // Nothing may follow a close frame, also not what waited for room.
    if (closeSent_) co_return fail(net::netError("websocket write", wserror::error::closed));
    if (writing_ || data.size() < kDirectBytes) {
      queueMessage(std::move(data), binary, send);
      co_return Result<void>{};
    }
    // A large message while nobody writes goes out at once from this
    // coroutine, past the queue: batching gains it nothing, and the sender
    // learns how its write went; whatever queues up meanwhile is left to a
    // writer of its own.
    writing_ = true;
    const Outgoing out = frame(binary ? ws::kBinary : ws::kText, std::move(data));
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(out.header.data(), out.headerSize),
                                                    asio::buffer(out.payload)};
    queuedBytes_ += out.payload.size();
    const error_code ec = co_await writeBuffers(buffers);
    written(out.payload.size());
    if (ec) {
      failWrites(ec);
      co_return fail(net::netError("websocket write", ec));
    }
    if (pending_.empty()) {
      writing_ = false;
      writerIdle();
    } else {
      spawnWriter();
    }
    co_return Result<void>{};
  }

  // A connection that takes a message at once has nothing queued, so its
  // queue cannot be full either.
  bool writeAtOnce(std::string& data, bool binary, WebSocket::Send send) {
    if (!takesAtOnce(data.size())) return false;
    queueMessage(std::move(data), binary, send);
    return true;
  }

  std::optional<WsMessage> takeBuffered() {
    if (reading_ || closeReading_ || readError_ || closeSent_) return std::nullopt;
    return takeWholeFrame();
  }

  net::Task<Result<void>> close(std::uint16_t code, std::string reason) {
    if (closeSent_) co_return fail(net::netError("websocket close", wserror::error::closed));
    const error_code ec = co_await sendClose(code, reason);
    if (ec) co_return fail(net::netError("websocket close", ec));
    // The peer's close: read by the reader when one is waiting (or parked,
    // to read once woken), otherwise here, dropping any message that comes
    // before it.
    if (reading_ || parked_) {
      co_await waitFor(signal_, readEnded_);
    } else if (!readError_) {
      closeReading_ = true;
      (void)co_await readMessage(true);
      closeReading_ = false;
    }
    teardown();
    if (closeInfo_) co_return Result<void>{};
    co_return fail(readError_ ? *readError_ : Error("websocket close: connection lost"));
  }

  void abort() {
    aborted_ = true;
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  // Pings a silent peer after half of `idle`, gives up after all of it.
  void startKeepAlive(Duration idle) {
    keepAliveTick_ =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle) / kKeepAliveTicks;
    keepAliveGrid_ = std::max<asio::steady_timer::duration>(
        std::min<asio::steady_timer::duration>(keepAliveTick_ / kKeepAliveGridPerTick,
                                               kKeepAliveGridMax),
        asio::steady_timer::duration(1));
    keepAlive_.emplace(executor());
    armKeepAlive();
  }

  // The owner let go: a writer still at work must not keep the connection
  // open.
  void orphan() {
    if (writing_ && !lingering_) {
      asio::post(executor(), [self = this->shared_from_this()] { self->abort(); });
    }
  }

 private:
  // ---- reading

  struct Refusal {
    wserror::error why;
    std::uint16_t code;
  };

  // What is wrong with a frame that starts now, if anything.
  std::optional<Refusal> checkFrame(const ws::FrameHeader& h, bool inMessage, std::size_t held,
                                    bool discard) const {
    using E = wserror::error;
    const auto protocol = [](E why) { return Refusal{why, ws::kCloseProtocolError}; };
    if (h.rsv != 0) return protocol(E::bad_reserved_bits);
    if (h.masked == client_) return protocol(client_ ? E::bad_masked_frame : E::bad_unmasked_frame);
    switch (h.opcode) {
      case ws::kClose:
      case ws::kPing:
      case ws::kPong:
        if (!h.fin) return protocol(E::bad_control_fragment);
        if (h.length > ws::kMaxControlPayload) return protocol(E::bad_control_size);
        return std::nullopt;
      case ws::kContinuation:
        if (!inMessage) return protocol(E::bad_continuation);
        break;
      case ws::kText:
      case ws::kBinary:
        if (inMessage) return protocol(E::bad_data_frame);
        break;
      default:
        return protocol(E::bad_opcode);
    }
    if (!discard && h.length > readLimit_ - held)
      return Refusal{E::message_too_big, ws::kCloseTooBig};
    return std::nullopt;
  }

  // The header of the frame that leads what is buffered, when the whole
  // frame is here and is one to take between messages (nothing a read
  // would refuse).
  std::optional<ws::FrameHeader> wholeFrameFirst() const {
    ws::FrameHeader h;
    if (ws::parseHeader(in_.view(), h) != ws::HeaderStatus::kComplete ||
        checkFrame(h, false, 0, false) || in_.size() < h.size + h.length) {
      return std::nullopt;
    }
    return h;
  }

  // A message that came whole, in one frame, as most do: taken from what is
  // buffered without a turn of the read loop below. Nothing when what is
  // buffered is anything else (part of a frame, a control frame, a frame
  // to refuse), which the loop then reads as it comes.
  std::optional<WsMessage> takeWholeFrame() {
    const auto first = wholeFrameFirst();
    if (!first || !first->fin || (first->opcode != ws::kText && first->opcode != ws::kBinary)) {
      return std::nullopt;
    }
    const ws::FrameHeader& h = *first;
    WsMessage m{std::string(in_.view().substr(h.size, h.length)), h.opcode == ws::kBinary};
    if (h.masked) ws::applyMask(m.data.data(), m.data.size(), h.mask, 0);
    if (!m.binary) {
      ws::Utf8Validator text;
      if (!text.feed(m.data) || !text.complete()) return std::nullopt;
    }
    in_.consume(h.size + h.length);
    return m;
  }

  // The next message, or (when `discard`) everything up to the peer's close.
  net::Task<Result<WsMessage>> readMessage(bool discard) {
    if (!discard && !closeSent_) {
      if (auto whole = takeWholeFrame()) co_return std::move(*whole);
    }
    WsMessage m;
    bool inMessage = false;
    ws::Utf8Validator text;
    std::optional<Refusal> refusal;
    for (;;) {
      ws::FrameHeader h;
      const auto status = ws::parseHeader(in_.view(), h);
      if (status == ws::HeaderStatus::kIncomplete) {
        const error_code ec = co_await fill();
        if (ec) co_return fail(ioFailed(ec));
        continue;
      }
      // Once our close has gone out, messages still on their way are
      // dropped as they arrive instead of being gathered for nobody.
      const bool dropping = discard || closeSent_;
      refusal = status == ws::HeaderStatus::kMalformed
                    ? Refusal{wserror::error::bad_size, ws::kCloseProtocolError}
                    : checkFrame(h, inMessage, m.data.size(), dropping);
      if (refusal) break;
      if ((h.opcode & 0x8) != 0) {
        while (in_.size() < h.size + h.length) {
          const error_code ec = co_await fill();
          if (ec) co_return fail(ioFailed(ec));
        }
        std::string payload = takeControlFrame(h);
        if (h.opcode != ws::kClose) continue;
        auto parsed = ws::parseClosePayload(payload);
        if (!parsed) {
          refusal = Refusal{payload.size() == 1 ? wserror::error::bad_close_size
                                                : wserror::error::bad_close_payload,
                            ws::kCloseProtocolError};
          break;
        }
        closeInfo_ = WsCloseInfo{parsed->code, std::move(parsed->reason)};
        // The close is answered with the same code before the read ends.
        if (!closeSent_) {
          const std::uint16_t code = parsed->code;
          (void)co_await sendClose(code, {});
        }
        teardown();
        co_return fail(endRead(net::netError("websocket read", wserror::error::closed)));
      }
      if (h.opcode != ws::kContinuation) {
        inMessage = true;
        m.binary = h.opcode == ws::kBinary;
      }
      in_.consume(h.size);
      const std::size_t start = m.data.size();
      const error_code ec = co_await readPayload(m.data, h.length, dropping);
      if (ec) co_return fail(ioFailed(ec));
      if (dropping) {
        m.data.clear();
        if (h.fin) inMessage = false;
        continue;
      }
      if (h.masked) ws::applyMask(m.data.data() + start, h.length, h.mask, 0);
      const bool whole = h.fin;
      if (!m.binary &&
          (!text.feed(std::string_view(m.data).substr(start)) || (whole && !text.complete()))) {
        refusal = Refusal{wserror::error::bad_frame_payload, ws::kCloseBadPayload};
        break;
      }
      if (whole) co_return m;
    }
    // The peer broke the protocol: it gets a close with the code that says
    // how, then the connection ends.
    if (!closeSent_) {
      const std::uint16_t code = refusal->code;
      (void)co_await sendClose(code, {});
    }
    Error failed = endRead(net::netError("websocket read", refusal->why));
    if (discard) {
      teardown();
    } else {
      linger();
    }
    co_return fail(failed);
  }

  // Takes a whole control frame from what is buffered: a ping is answered,
  // a pong dropped, a close's payload returned.
  std::string takeControlFrame(const ws::FrameHeader& h) {
    std::string payload(in_.view().substr(h.size, h.length));
    in_.consume(h.size + h.length);
    if (h.masked) ws::applyMask(payload.data(), payload.size(), h.mask, 0);
    if (h.opcode == ws::kPing && !closeSent_) queueControl(ws::kPong, std::move(payload));
    return h.opcode == ws::kClose ? payload : std::string();
  }

  // Between messages: the pings and pongs that lead what is buffered, each
  // whole and well formed, are taken as a read would take them. True when
  // nothing else is buffered.
  bool takeLeadingPingsAndPongs() {
    while (in_.size() > 0) {
      const auto first = wholeFrameFirst();
      if (!first || (first->opcode != ws::kPing && first->opcode != ws::kPong)) return false;
      (void)takeControlFrame(*first);
    }
    return true;
  }

  // After refusing the peer: what it still sends is read and dropped until
  // its close (or for a few seconds at most), so that it reads ours instead
  // of losing it to a reset connection. This starts once the failed read is
  // back with its reader: run at once, it could read the peer's close before
  // the reader looks at closeInfo(), which would then tell of a close that
  // came after the refusal.
  void linger() {
    lingering_ = true;
    asio::post(executor(), [self = this->shared_from_this()] {
      asio::co_spawn(self->executor(), discardUntilClose(self),
                     net::logFailure("websocket linger"));
    });
  }

  static net::Task<void> discardUntilClose(std::shared_ptr<Connection> self) {
    asio::steady_timer limit(self->executor(), kLingerLimit);
    limit.async_wait([self](error_code ec) {
      if (!ec) self->abort();
    });
    (void)co_await self->readMessage(true);
    limit.cancel();
    self->abort();
  }

  // Appends `length` payload bytes to `out`: what is buffered first, the
  // rest read straight into `out`, which grows as the bytes come (a peer
  // announcing a large frame gets no memory for it in advance).
  net::Task<error_code> readPayload(std::string& out, std::uint64_t length, bool discard) {
    std::uint64_t remaining = length;
    while (remaining > 0) {
      if (in_.size() > 0) {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, in_.size()));
        if (!discard) out.append(in_.view().substr(0, take));
        in_.consume(take);
        remaining -= take;
        continue;
      }
      if (discard || remaining < kReadChunk) {
        const error_code ec = co_await fill();
        if (ec) co_return ec;
        continue;
      }
      const std::size_t held = out.size();
      const std::size_t step = static_cast<std::size_t>(
          std::min<std::uint64_t>(remaining, std::max(kReadChunk * 4, held)));
      // Once the peer has sent a quarter of a large frame, the rest gets
      // its room at once: growing by doubling would copy what is held into
      // a block twice its size, with both in memory for a moment.
      if (held + step > out.capacity() && held >= kReadChunk * 64 && remaining <= held * 3) {
        out.reserve(held + static_cast<std::size_t>(remaining));
      }
      out.resize(held + step);
      auto [ec, n] = co_await readSome(asio::buffer(out.data() + held, step));
      out.resize(held + n);
      if (ec) co_return ec;
      remaining -= n;
    }
    co_return error_code{};
  }

  // More bytes into the buffer. The read is tried at once; only when
  // nothing is there does it wait for readability, and an empty buffer is
  // let go for the wait.
  net::Task<error_code> fill() {
    error_code ec;
    if (readNow(ec)) co_return ec;
    ec = co_await waitReadable();
    if (ec) co_return ec;
    auto [rec, n] = co_await readSome(in_.prepare(kReadChunk));
    in_.commit(n);
    co_return rec;
  }

  // A read of what the connection has, without waiting: false when
  // nothing is there yet (an empty buffer is let go for the wait), true
  // when bytes came or `ec` says why none will.
  bool readNow(error_code& ec) {
    const asio::mutable_buffer room = in_.prepare(kReadChunk);
    const std::size_t n = readAvailable(room, ec);
    if (!ec) {
      in_.commit(n);
      received_ = true;
      drained_ = n < room.size();
      return true;
    }
    if (!wouldBlock(ec)) return true;
    ec = {};
    in_.releaseIfEmpty();
    return false;
  }

  static bool wouldBlock(error_code ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
  }

  // One read into `into`, waiting for readability when nothing is there.
  net::Task<std::tuple<error_code, std::size_t>> readSome(asio::mutable_buffer into) {
    for (;;) {
      error_code ec;
      const std::size_t n = readAvailable(into, ec);
      if (!ec) {
        received_ = true;
        drained_ = n < into.size();
        co_return std::tuple{ec, n};
      }
      if (!wouldBlock(ec)) co_return std::tuple{ec, std::size_t{0}};
      if (const error_code wec = co_await waitReadable()) co_return std::tuple{wec, std::size_t{0}};
    }
  }

  // What the connection has now, without waiting (would_block when
  // nothing): the socket's bytes, or the plaintext TLS makes of them.
  std::size_t readAvailable(asio::mutable_buffer into, error_code& ec) {
    if constexpr (kPlain) {
      return socket().read_some(into, ec);
    } else {
      return stream_.read_some(into, ec);
    }
  }

  // The first bytes of the next message. When a read now would find
  // nothing (the last one left the socket empty, and TLS holds no record
  // back), the wait for readability comes first: it costs the one system
  // call that the read would. Then one read into a small buffer on the
  // stack, kept at the size that came. A connection that waits holds no
  // buffer, and its frame holds none either.
  net::Task<error_code> receiveFirst() {
    in_.releaseIfEmpty();
    for (bool wait = nothingToRead();; wait = true) {
      if (wait) {
        if (const error_code ec = co_await waitReadable()) co_return ec;
      }
      error_code ec;
      if (receiveSmall(ec)) co_return ec;
    }
  }

  bool nothingToRead() const {
    if constexpr (kPlain) {
      return drained_;
    } else {
      return stream_.readWouldWait();
    }
  }

  // One read of what the connection has into a buffer on the stack: false
  // when nothing was there, true when bytes came or `ec` says why none
  // will.
  bool receiveSmall(error_code& ec) {
    std::array<char, kFirstReadBytes> first;
    const std::size_t n = readAvailable(asio::buffer(first), ec);
    if (ec) {
      if (!wouldBlock(ec)) return true;
      ec = {};
      drained_ = true;
      return false;
    }
    in_.append(std::string_view(first.data(), n));
    received_ = true;
    drained_ = n < first.size();
    return true;
  }

  // A parked reader is woken by bytes of a message or by a failure, which
  // the read that follows reports; a wake that brings nothing of a message
  // (a TLS record of the protocol's own, a ticket say, or a ping or pong,
  // which is taken here) leaves it parked.
  void waitParked(std::function<void()> ready) {
    in_.releaseIfEmpty();
    auto woken = [self = this->shared_from_this(),
                  ready = std::move(ready)](error_code ec) mutable {
      const bool nothing =
          !ec && (!self->receiveSmall(ec) || (!ec && self->takeLeadingPingsAndPongs()));
      if (nothing) return self->waitParked(std::move(ready));
      self->parked_ = false;
      self->parkError_ = ec;
      ready();
    };
    if constexpr (kPlain) {
      socket().async_wait(tcp::socket::wait_read, std::move(woken));
    } else {
      stream_.async_wait_readable(std::move(woken));
    }
  }

  // Until a read may find something; no buffer is held meanwhile.
  net::Task<error_code> waitReadable() {
    error_code ec;
    if constexpr (kPlain) {
      std::tie(ec) = co_await socket().async_wait(tcp::socket::wait_read, net::kNoThrow);
    } else {
      std::tie(ec) = co_await stream_.async_wait_readable(net::kNoThrow);
    }
    co_return ec;
  }

  // The read failed on the connection itself.
  Error ioFailed(error_code ec) {
    if (timedOut_) ec = beast::error::timeout;
    abort();
    return endRead(net::netError("websocket read", ec));
  }

  // Every later read fails the same way; a close waiting for the reader
  // goes on.
  Error endRead(Error e) {
    if (readError_) return *readError_;
    readError_ = e;
    readEnded_ = true;
    signal_.cancel();
    return e;
  }

  // ---- writing

  Outgoing frame(std::uint8_t opcode, std::string payload) {
    Outgoing out;
    if (client_) {
      const auto mask = nextMask();
      ws::applyMask(payload.data(), payload.size(), mask, 0);
      out.headerSize = static_cast<std::uint8_t>(
          ws::writeHeader(out.header.data(), true, opcode, payload.size(), &mask));
    } else {
      out.headerSize = static_cast<std::uint8_t>(
          ws::writeHeader(out.header.data(), true, opcode, payload.size(), nullptr));
    }
    out.payload = std::move(payload);
    return out;
  }

  // A control frame of our own (pong, ping): queued past the depth limit,
  // nobody waits for it, and it leaves with whatever else is written in this
  // turn of the loop. A pong not yet sent is replaced by the next one
  // (answering the latest ping suffices), so a peer that pings without
  // reading cannot make the queue grow.
  void queueControl(std::uint8_t opcode, std::string payload) {
    if (writeError_) return;
    if (opcode == ws::kPong && queuedPong_ < pending_.size()) {
      queuedBytes_ += payload.size();
      queuedBytes_ -= pending_[queuedPong_].payload.size();
      pending_[queuedPong_] = frame(opcode, std::move(payload));
      return;
    }
    if (opcode == ws::kPong) queuedPong_ = pending_.size();
    queuedBytes_ += payload.size();
    pending_.push_back(frame(opcode, std::move(payload)));
    if (!writing_) spawnWriter(true);
  }

  // A message for the queue. Nobody writes: a writer starts once this turn
  // of the event loop is over, so that small messages this sender and
  // others write meanwhile leave with this one in one gathered write;
  // unless the sender knows that nothing follows, and what is queued leaves
  // now.
  void queueMessage(std::string data, bool binary, WebSocket::Send send) {
    queuedBytes_ += data.size();
    pending_.push_back(frame(binary ? ws::kBinary : ws::kText, std::move(data)));
    if (send == WebSocket::Send::kNow && (!writing_ || writerPosted_)) {
      writing_ = true;
      writerPosted_ = false;
      writeWithoutWaiting();
    } else if (!writing_) {
      spawnWriter(true);
    }
  }

  // Queues the close frame and waits until it has left.
  net::Task<error_code> sendClose(std::uint16_t code, std::string_view reason) {
    closeSent_ = true;
    if (writeError_) co_return error_code(asio::error::broken_pipe);
    Waiter waiter(executor());
    pending_.push_back(frame(ws::kClose, ws::closePayload(code, reason)));
    pending_.back().waiter = &waiter;
    queuedBytes_ += pending_.back().payload.size();
    if (!writing_) spawnWriter();
    co_await waitFor(waiter.signal, waiter.done);
    co_return waiter.ec;
  }

  // With `afterThisTurn` the writer first lets what is ready to run on the
  // loop run (and perhaps queue more), then writes what the kernel takes at
  // once from a plain handler; a coroutine takes over only for what has to
  // wait for the socket. A lone small message (most of a relay's) thus costs
  // one handler, not a coroutine and the turns of the loop it would take.
  void spawnWriter(bool afterThisTurn = false) {
    writing_ = true;
    if (afterThisTurn) {
      // A sender that writes with `kNow` before the turn is over takes the
      // posted writer's place.
      writerPosted_ = true;
      asio::post(executor(), [self = this->shared_from_this()] {
        if (std::exchange(self->writerPosted_, false)) self->writeWithoutWaiting();
      });
      return;
    }
    asio::co_spawn(executor(), drain(this->shared_from_this()),
                   net::logFailure("websocket writer"));
  }

  static net::Task<void> drain(std::shared_ptr<Connection> self) {
    while (!self->pending_.empty()) {
      const error_code ec = co_await self->writeBatch();
      if (ec) co_return;
    }
    self->writing_ = false;
    self->writerIdle();
  }

  // Batches leave as far as the kernel takes them now; the rest of a batch
  // the kernel held back, and whatever follows it, goes to a coroutine.
  void writeWithoutWaiting() {
    if (!writing_) return;  // the connection failed meanwhile
    while (!pending_.empty()) {
      const std::size_t bytes = takeBatch();
      error_code ec;
      bool flushed = true;
      const std::size_t n = writeNow(ec, flushed);
      if (ec && !wouldBlock(ec)) {
        batchDone(ec, bytes);
        return;
      }
      if (n < bufferedBytes() || !flushed) {
        dropWritten(n);
        asio::co_spawn(executor(), finishBatch(this->shared_from_this(), bytes),
                       net::logFailure("websocket writer"));
        return;
      }
      batchDone({}, bytes);
    }
    writing_ = false;
    writerIdle();
  }

  // The rest of a batch begun without waiting, then what queued meanwhile.
  static net::Task<void> finishBatch(std::shared_ptr<Connection> self, std::size_t bytes) {
    error_code ec;
    if constexpr (kPlain) {
      ec = co_await self->writeBuffers(self->buffers_);
    } else if (self->buffers_.empty()) {
      // All was taken: what the socket held back leaves once it can.
      std::tie(ec, std::ignore) =
          co_await self->stream_.async_write_some(asio::const_buffer(), net::kNoThrow);
    } else {
      ec = co_await self->writeBuffers(self->buffers_);
    }
    self->batchDone(ec, bytes);
    if (ec) co_return;
    co_await drain(std::move(self));
  }

  // Writes what the kernel takes of `buffers_` without waiting; how much.
  std::size_t writeNow(error_code& ec, bool& flushed) {
    std::size_t n = 0;
    if constexpr (kPlain) {
      flushed = true;
      // A gathered write takes a bounded number of pieces at a time.
      while (!ec) {
        const std::size_t m = socket().write_some(remainingBuffers(n), ec);
        n += m;
        if (ec || n == bufferedBytes() || m == 0) break;
      }
    } else {
      while (flushed && n < bufferedBytes()) {
        const std::size_t m = stream_.write_some(remainingBuffers(n), ec, flushed);
        if (ec) break;
        n += m;
      }
    }
    if (n > 0 && wouldBlock(ec)) ec = {};
    return n;
  }

  std::size_t bufferedBytes() const {
    std::size_t total = 0;
    for (const auto& b : buffers_) total += b.size();
    return total;
  }

  // `buffers_` after its first `skip` bytes, as many pieces as one
  // gathered write takes.
  std::span<const asio::const_buffer> remainingBuffers(std::size_t skip) {
    // Most batches (one small message, say) go whole in one write.
    if (skip == 0 && buffers_.size() <= tlsdetail::kGatherBuffers) return buffers_;
    rest_.clear();
    for (const auto& b : buffers_) {
      if (rest_.size() == tlsdetail::kGatherBuffers) break;
      if (skip >= b.size()) {
        skip -= b.size();
        continue;
      }
      rest_.push_back(b + skip);
      skip = 0;
    }
    return rest_;
  }

  // Drops the first `n` bytes from `buffers_`.
  void dropWritten(std::size_t n) {
    std::size_t whole = 0;
    while (whole < buffers_.size() && n >= buffers_[whole].size()) n -= buffers_[whole++].size();
    buffers_.erase(buffers_.begin(), buffers_.begin() + static_cast<std::ptrdiff_t>(whole));
    if (!buffers_.empty()) buffers_.front() = buffers_.front() + n;
  }

  // Writes what is queued in one gathered write, up to kBatchBytes (a
  // frame at least).
  net::Task<error_code> writeBatch() {
    const std::size_t bytes = takeBatch();
    const error_code ec = co_await writeBuffers(buffers_);
    batchDone(ec, bytes);
    co_return ec;
  }

  // Moves the next batch into `sending_` and lays out its buffers; its
  // payload bytes.
  std::size_t takeBatch() {
    std::size_t count = 0;
    for (std::size_t bytes = 0; count < pending_.size() && bytes < kBatchBytes; ++count) {
      bytes += pending_[count].payload.size();
    }
    if (count == pending_.size()) {
      sending_.swap(pending_);
      queuedPong_ = kNoPong;
    } else {
      sending_.assign(
          std::make_move_iterator(pending_.begin()),
          std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(count)));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
      queuedPong_ = queuedPong_ == kNoPong || queuedPong_ < count ? kNoPong : queuedPong_ - count;
    }
    if (waitingSenders_ > 0) signal_.cancel();
    buffers_.clear();
    std::size_t bytes = 0;
    for (const Outgoing& o : sending_) {
      buffers_.emplace_back(o.header.data(), o.headerSize);
      if (!o.payload.empty()) buffers_.emplace_back(o.payload.data(), o.payload.size());
      bytes += o.payload.size();
    }
    return bytes;
  }

  // The batch in `sending_` has left, or failed.
  void batchDone(error_code ec, std::size_t bytes) {
    settle(sending_, ec);
    written(bytes);
    if (ec) failWrites(ec);
  }

  template <typename Buffers>
  net::Task<error_code> writeBuffers(const Buffers& buffers) {
    error_code ec;
    if constexpr (kPlain) {
      std::tie(ec, std::ignore) = co_await asio::async_write(socket(), buffers, net::kNoThrow);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, buffers, net::kNoThrow);
    }
    co_return ec;
  }

  // Whether a sender waits: by count, or by the bytes still held here.
  bool queueFull() const {
    return pending_.size() >= kQueueDepth ||
           (writeBudget_ > 0 && queuedBytes_ > 0 && queuedBytes_ >= writeBudget_);
  }
  // Bytes of messages have left: held senders look again.
  void written(std::size_t bytes) {
    queuedBytes_ -= std::min(bytes, queuedBytes_);
    if (waitingSenders_ > 0 && !queueFull()) signal_.cancel();
  }

 public:
  void limitQueuedWrites(std::size_t bytes) { writeBudget_ = bytes; }

 private:
  // The frames are done with: whoever waits for one learns the outcome.
  static void settle(std::vector<Outgoing>& frames, error_code ec) {
    for (Outgoing& o : frames) {
      if (o.waiter) {
        o.waiter->ec = ec;
        o.waiter->done = true;
        o.waiter->signal.cancel();
      }
    }
    frames.clear();
  }

  // The connection cannot be written any more: queued frames are dropped
  // (their waiters learn why), held senders are let go, and the reader is
  // stopped.
  void failWrites(error_code ec) {
    writeError_ = net::netError("websocket write", ec);
    settle(pending_, ec);
    queuedBytes_ = 0;
    queuedPong_ = kNoPong;
    writing_ = false;
    writerPosted_ = false;
    signal_.cancel();
    abort();
  }

  // The writer stopped with nothing queued: a burst's bookkeeping is let
  // go, and a connection that ended its close handshake is cut.
  void writerIdle() {
    sending_ = {};
    pending_ = {};
    buffers_ = {};
    rest_ = {};
    if (teardownPending_) abort();
  }

  // After the closing handshake, or once the close frame has left.
  void teardown() {
    if (writing_) {
      teardownPending_ = true;
    } else {
      abort();
    }
  }

  // ---- keep-alive

  void armKeepAlive() {
    // The next step of the grid at least a tick from now.
    const auto due = (asio::steady_timer::clock_type::now() + keepAliveTick_).time_since_epoch();
    const auto steps = (due + keepAliveGrid_ - asio::steady_timer::duration(1)) / keepAliveGrid_;
    keepAlive_->expires_at(asio::steady_timer::time_point(steps * keepAliveGrid_));
    keepAlive_->async_wait([weak = this->weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->aborted_) return;
      self->onKeepAliveTick();
    });
  }

  // Silence counts only while a read waits (or a reader is parked): an
  // owner busy elsewhere hears nothing because it does not listen.
  void onKeepAliveTick() {
    if (received_ || !(reading_ || closeReading_ || parked_)) {
      received_ = false;
      silentTicks_ = 0;
    } else if (++silentTicks_ >= kKeepAliveTicks) {
      timedOut_ = true;
      abort();
      return;
    } else if (silentTicks_ == kKeepAliveTicks / 2 && !closeSent_) {
      queueControl(ws::kPing, {});
    }
    armKeepAlive();
  }

  // A plain connection keeps the bare socket: the TCP stream's timers
  // (the handshake's time limits, which the keep-alive replaces) would be
  // held by every connection for nothing.
  using Held = std::conditional_t<kPlain, tcp::socket, Stream>;
  static Held held(Stream&& stream) {
    if constexpr (kPlain) {
      return stream.release_socket();
    } else {
      return std::move(stream);
    }
  }
  Held stream_;
  const bool client_;
  const std::size_t readLimit_;
  const std::string subprotocol_;
  InBuffer in_;
  std::optional<WsCloseInfo> closeInfo_;
  std::optional<Error> readError_;
  std::optional<Error> writeError_;
  std::vector<Outgoing> pending_;
  std::vector<Outgoing> sending_;
  std::vector<asio::const_buffer> buffers_;
  std::vector<asio::const_buffer> rest_;  // a window of buffers_ for one write
  // Held senders wait on it for room, a close for the reader's end; each
  // looks again at what it waits for when it is cancelled.
  asio::steady_timer signal_;
  std::optional<asio::steady_timer> keepAlive_;
  asio::steady_timer::duration keepAliveTick_{};
  asio::steady_timer::duration keepAliveGrid_{1};
  std::size_t waitingSenders_ = 0;
  // Payload bytes of messages queued or being written, and their bound.
  std::size_t queuedBytes_ = 0;
  std::size_t writeBudget_ = 0;
  int silentTicks_ = 0;
  bool reading_ = false;
  bool readEnded_ = false;
  bool writing_ = false;
  bool writerPosted_ = false;  // a writer waits for the end of this turn
  bool closeSent_ = false;
  bool teardownPending_ = false;
  bool received_ = false;
  // The last plain read took less than it asked for, or found nothing (as
  // good as none on a new connection: its first read waits first).
  bool drained_ = true;
  // A reader is parked in whenReadable(); the read after its wake fails
  // with what the wait failed with, if anything.
  bool parked_ = false;
  error_code parkError_;
  bool timedOut_ = false;
  bool aborted_ = false;
  bool lingering_ = false;
  bool closeReading_ = false;
  static constexpr std::size_t kNoPong = static_cast<std::size_t>(-1);
  std::size_t queuedPong_ = kNoPong;  // where in `pending_` a pong waits
};

// What callers hold. The connection itself is shared with the coroutines
// that write for it, so it outlives a handle dropped while they run.
template <typename Stream>
class FramedWebSocket final : public WebSocket {
 public:
  explicit FramedWebSocket(std::shared_ptr<Connection<Stream>> c) : c_(std::move(c)) {}
  ~FramedWebSocket() override { c_->orphan(); }

  net::Task<Result<WsMessage>> read() override { return c_->read(); }
  net::Task<Result<void>> write(std::string data, bool binary, Send send) override {
    return c_->write(std::move(data), binary, send);
  }
  net::Task<Result<void>> close(std::uint16_t code, std::string reason) override {
    return c_->close(code, std::move(reason));
  }
  void limitQueuedWrites(std::size_t bytes) override { c_->limitQueuedWrites(bytes); }
  void abort() override { c_->abort(); }
  asio::any_io_executor executor() override { return c_->executor(); }
  tcp::socket* lowestSocket() override { return &c_->socket(); }
  std::optional<WsCloseInfo> closeInfo() const override { return c_->closeInfo(); }
  const std::string& subprotocol() const override { return c_->subprotocol(); }
  bool inputWaiting() const override { return c_->inputWaiting(); }
  bool takesAtOnce(std::size_t bytes) const override { return c_->takesAtOnce(bytes); }
  bool readWouldWait() const override { return c_->readWouldWait(); }
  std::optional<WsMessage> takeBuffered() override { return c_->takeBuffered(); }
  bool writeAtOnce(std::string& data, bool binary, Send send) override {
    return c_->writeAtOnce(data, binary, send);
  }
  void whenReadable(std::function<void()> ready) override { c_->whenReadable(std::move(ready)); }

 private:
  std::shared_ptr<Connection<Stream>> c_;
};

// Whether a comma-separated header value names `token` (any case).
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (beast::iequals(trimSpace(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

template <typename Stream>
net::Task<WebSocketDialResult> handshake(const Context& ctx, std::unique_ptr<Stream> stream,
                                         const ParsedURL& url,
                                         const WebSocketDialOptions& options) {
  WebSocketDialResult out;
  auto random = randomBytes(16);
  if (!random) {
    out.error = random.error();
    co_return out;
  }
  const std::string key = base64Encode(std::span<const std::uint8_t>(*random));
  http::request<http::empty_body> req{http::verb::get, url.target, 11};
  req.set(http::field::host, url.authority());
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  // Every value of the caller's, a Host in place of ours.
  for (const auto& [k, v] : options.headers) {
    if (beast::iequals(k, "Host")) {
      req.set(http::field::host, v);
    } else {
      req.insert(k, v);
    }
  }
  if (!options.subprotocols.empty()) {
    std::string list;
    for (const auto& p : options.subprotocols) list += (list.empty() ? "" : ", ") + p;
    req.set(http::field::sec_websocket_protocol, list);
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHandshakeHeaderLimit);
  parser.body_limit(boost::none);  // a refusal's body is read only so far, below
  {
    // An ending context closes the connection under the exchange.
    auto& tcp = beast::get_lowest_layer(*stream);
    net::CancelGuard guard(ctx, co_await asio::this_coro::executor, [&tcp] {
      error_code ignored;
      tcp.socket().shutdown(tcp::socket::shutdown_both, ignored);
      tcp.socket().close(ignored);
    });
    auto [wec, wn] = co_await http::async_write(*stream, req, net::kNoThrow);
    if (wec) {
      out.error = net::netError("websocket handshake", wec);
      co_return out;
    }
    auto [rec, rn] = co_await http::async_read_header(*stream, buffer, parser, net::kNoThrow);
    if (rec) {
      out.error = net::netError("websocket handshake", rec);
      co_return out;
    }
    // Of a refusal's body, the beginning says enough; a large or endless
    // one must not turn the refusal into a failed read.
    if (parser.get().result() != http::status::switching_protocols) {
      while (!parser.is_done() && parser.get().body().size() < kRefusalBodyBytes) {
        auto [bec, bn] = co_await http::async_read_some(*stream, buffer, parser, net::kNoThrow);
        if (bec) break;
      }
      if (parser.get().body().size() > kRefusalBodyBytes) {
        parser.get().body().resize(kRefusalBodyBytes);
      }
    }
  }
  const auto& res = parser.get();
  if (res.result() != http::status::switching_protocols) {
    out.refused = WebSocketRefusal{static_cast<int>(res.result_int()), res.body()};
    out.error = Error("websocket: bad handshake (status " + std::to_string(res.result_int()) + ")");
    co_return out;
  }
  std::optional<wserror::error> bad;
  if (!beast::iequals(res[http::field::upgrade], "websocket")) {
    bad = wserror::error::no_upgrade_websocket;
  } else if (!hasToken(res[http::field::connection], "upgrade")) {
    bad = wserror::error::no_connection_upgrade;
  } else if (res[http::field::sec_websocket_accept] != ws::acceptKey(key)) {
    bad = wserror::error::bad_sec_accept;
  }
  if (bad) {
    out.refused = WebSocketRefusal{static_cast<int>(res.result_int()), res.body()};
    out.error = net::netError("websocket handshake", *bad);
    co_return out;
  }
  std::string chosen(res[http::field::sec_websocket_protocol]);
  if (!chosen.empty() && std::find(options.subprotocols.begin(), options.subprotocols.end(),
                                   chosen) == options.subprotocols.end()) {
    out.refused = WebSocketRefusal{static_cast<int>(res.result_int()), res.body()};
    out.error = Error("websocket handshake: the server chose a subprotocol that was not offered");
    co_return out;
  }
  // The dial deadline no longer applies to the established connection; the
  // keep-alive watches it from here on.
  beast::get_lowest_layer(*stream).expires_never();
  auto conn = std::make_shared<Connection<Stream>>(std::move(*stream), true, options.readLimit,
                                                   std::move(chosen));
  const auto early = buffer.data();
  conn->preload(std::string_view(static_cast<const char*>(early.data()), early.size()));
  if (options.idleTimeout.count() > 0) conn->startKeepAlive(options.idleTimeout);
  out.socket = std::make_unique<FramedWebSocket<Stream>>(std::move(conn));
  co_return out;
}

// Why an upgrade request cannot be accepted, and the status that says so.
std::optional<std::pair<wserror::error, http::status>> upgradeRefusal(
    const http::request<http::string_body>& req) {
  using E = wserror::error;
  const auto bad = [](E e) { return std::pair{e, http::status::bad_request}; };
  if (req.version() != 11) return bad(E::bad_http_version);
  if (req.method() != http::verb::get) return bad(E::bad_method);
  if (!hasToken(req[http::field::connection], "upgrade")) return bad(E::no_connection_upgrade);
  if (!beast::iequals(req[http::field::upgrade], "websocket")) return bad(E::no_upgrade_websocket);
  const auto key = req[http::field::sec_websocket_key];
  if (key.empty()) return bad(E::no_sec_key);
  auto decoded = base64Decode(std::string_view(key.data(), key.size()));
  if (!decoded || decoded->size() != 16) return bad(E::bad_sec_key);
  if (req[http::field::sec_websocket_version] != "13") {
    return std::pair{E::bad_sec_version, http::status::upgrade_required};
  }
  return std::nullopt;
}

net::Task<void> abortAfter(std::shared_ptr<WebSocket> socket,
                           std::shared_ptr<asio::steady_timer> timer) {
  auto [ec] = co_await timer->async_wait(net::kNoThrow);
  if (!ec) socket->abort();
}

}  // namespace

void holdSegments(WebSocket& socket, bool hold) {
  using Cork = asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_CORK>;
  error_code ignored;
  if (auto* tcp = socket.lowestSocket()) tcp->set_option(Cork(hold), ignored);
}

net::Task<void> closeWithin(std::shared_ptr<WebSocket> socket, std::uint16_t code,
                            std::string reason, Duration limit) {
  auto timer = std::make_shared<asio::steady_timer>(
      socket->executor(), std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  asio::co_spawn(socket->executor(), abortAfter(socket, timer),
                 net::logFailure("websocket close timer"));
  (void)co_await socket->close(code, std::move(reason));
  timer->cancel();
}

net::Task<WebSocketDialResult> dialWebSocket(const Context& ctx, const std::string& url,
                                             WebSocketDialOptions options) {
  WebSocketDialResult out;
  auto parsed = parseURL(url);
  if (!parsed) {
    out.error = parsed.error();
    co_return out;
  }
  for (const auto& [name, value] : options.headers) {
    if (auto valid = checkHeaderField(name, value); !valid) {
      out.error = valid.error();
      co_return out;
    }
  }
  // ws and wss go the same way as http and https, but always as a tunnel
  // when a proxy is used.
  if (parsed->scheme == "http") parsed->scheme = "ws";
  if (parsed->scheme == "https") parsed->scheme = "wss";
  options.dial.allowAbsoluteForm = false;
  if (!options.dial.deadline && options.handshakeTimeout.count() > 0) {
    options.dial.deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                options.handshakeTimeout);
  }
  auto conn = co_await dial(ctx, *parsed, options.dial);
  if (!conn) {
    out.error = conn.error();
    co_return out;
  }
  out = co_await std::visit([&](auto& s) { return handshake(ctx, std::move(s), *parsed, options); },
                            conn->stream);
  if (!out.socket && ctx.done()) out.error = *ctx.err();
  co_return out;
}

template <typename Stream>
net::Task<Result<std::unique_ptr<WebSocket>>> acceptWebSocket(
    Stream stream, const http::request<http::string_body>& request, std::string subprotocol,
    std::size_t readLimit) {
  beast::get_lowest_layer(stream).expires_never();
  if (auto refusal = upgradeRefusal(request)) {
    const auto [why, status] = *refusal;
    http::response<http::string_body> res{status, request.version()};
    if (status == http::status::upgrade_required) res.set(http::field::sec_websocket_version, "13");
    res.body() = net::netError("", why).message();
    res.prepare_payload();
    (void)co_await http::async_write(stream, res, net::kNoThrow);
    co_return fail(net::netError("websocket accept", why));
  }
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      ws::acceptKey(request[http::field::sec_websocket_key]) + "\r\n";
  if (!subprotocol.empty()) answer += "Sec-WebSocket-Protocol: " + subprotocol + "\r\n";
  answer += "\r\n";
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer), net::kNoThrow);
  if (ec) co_return fail(net::netError("websocket accept", ec));
  auto conn = std::make_shared<Connection<Stream>>(std::move(stream), false, readLimit,
                                                   std::move(subprotocol));
  // A silent client gets a ping after 150 s and is dropped after 300 s.
  conn->startKeepAlive(std::chrono::seconds(300));
  co_return std::unique_ptr<WebSocket>(std::make_unique<FramedWebSocket<Stream>>(std::move(conn)));
}

template net::Task<Result<std::unique_ptr<WebSocket>>> acceptWebSocket<TcpStream>(
    TcpStream, const http::request<http::string_body>&, std::string, std::size_t);
template net::Task<Result<std::unique_ptr<WebSocket>>> acceptWebSocket<TlsStream>(
    TlsStream, const http::request<http::string_body>&, std::string, std::size_t);

}  // namespace korvo::transport
