#include "transport/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>
#include <new>

namespace korvo::transport {
namespace asio = net::asio;
using boost::system::error_code;

namespace tlsdetail {
namespace {

// One record's worth of plaintext: what a write hands OpenSSL at most.
constexpr std::size_t kRecordBytes = 16 * 1024;
// A spill that grew past this is given back once it has left.
constexpr std::size_t kKeptSpill = 4 * 1024;

Step done(error_code ec = {}, std::size_t bytes = 0) { return Step{Step::kDone, ec, bytes}; }
Step wantRead() { return Step{Step::kWantRead, {}, 0}; }
Step wantWrite() { return Step{Step::kWantWrite, {}, 0}; }

Core* coreOf(BIO* bio) { return static_cast<Core*>(BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  return coreOf(bio)->bioWrite(data, size, written);
}

int bioRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  const int r = coreOf(bio)->bioRead(data, size, read);
  if (r == -1) {
    BIO_set_retry_read(bio);
    return 0;
  }
  return r;
}

long bioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // records leave as they are written
    case BIO_CTRL_EOF:
      return coreOf(bio)->atEnd() ? 1 : 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bioDestroy(BIO*) { return 1; }

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvo socket");
    BIO_meth_set_write_ex(m, &bioWrite);
    BIO_meth_set_read_ex(m, &bioRead);
    BIO_meth_set_ctrl(m, &bioCtrl);
    BIO_meth_set_create(m, &bioCreate);
    BIO_meth_set_destroy(m, &bioDestroy);
    return m;
  }();
  return method;
}

}  // namespace

Core::Core(TcpStream&& stream, SSL_CTX* ctx) : tcp(std::move(stream)) {
  ssl = SSL_new(ctx);
  BIO* bio = ssl != nullptr ? BIO_new(socketMethod()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    ERR_clear_error();
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                        SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A TLS 1.2 peer asking to renegotiate is refused: a second handshake in
  // the middle of the traffic would have SSL_write read, which the reader
  // and writer running at once cannot allow (and nothing needs it).
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  // OpenSSL reads what the socket has, up to its record buffer, instead of
  // a record's header and then its body: a small record costs one read, and
  // a read that comes back short says that the socket is empty.
  SSL_set_read_ahead(ssl, 1);
  error_code ignored;
  tcp.socket().non_blocking(true, ignored);
}

Core::~Core() { SSL_free(ssl); }

bool Core::pending() const { return SSL_has_pending(ssl) == 1; }

bool Core::readWouldWait() const { return drained_ && !eof_ && !pending(); }

void Core::releaseBuffers() {
  if (!pending()) SSL_free_buffers(ssl);
}

Step Core::handshake(bool client) {
  error_code ec;
  if (!handshakeDone_) {
    if (!handshakeStarted_) {
      handshakeStarted_ = true;
      if (client) {
        SSL_set_connect_state(ssl);
      } else {
        SSL_set_accept_state(ssl);
      }
    }
    ERR_clear_error();
    sysError_ = 0;
    const int r = SSL_do_handshake(ssl);
    if (r != 1) return failure(r, true);
    handshakeDone_ = true;
  }
  // The last flight has to leave before the handshake counts as done.
  if (!flush(ec)) return wantWrite();
  return done(ec);
}

Step Core::read(asio::mutable_buffer into) {
  if (into.size() == 0) return done();
  ERR_clear_error();
  sysError_ = 0;
  std::size_t n = 0;
  const int r = SSL_read_ex(ssl, into.data(), into.size(), &n);
  // Whatever the read wrote (an alert, a KeyUpdate answer) goes out now
  // where it can; otherwise the next write takes it along.
  error_code fec;
  (void)flush(fec);
  if (r == 1) return done({}, n);
  const Step step = failure(r, false);
  // Waiting with nothing half-read: the record buffers go back now.
  // RELEASE_BUFFERS alone keeps the read buffer after some records (the
  // session tickets a TLS 1.3 client reads, for one).
  if (step.kind == Step::kWantRead) releaseBuffers();
  return step;
}

Step Core::write(std::span<const asio::const_buffer> from, std::optional<std::size_t>& state) {
  error_code ec;
  if (!flush(ec)) return wantWrite();
  if (ec) return done(ec);
  if (state) return done({}, *state);
  if (from.empty()) return done();
  // Small pieces (a frame header and its payload, many small frames) go in
  // one record; a large one is handed over as it is. The copy is made again,
  // the same, if OpenSSL asks for the write to be repeated.
  const void* data = from[0].data();
  std::size_t size = std::min(from[0].size(), kRecordBytes);
  if (from.size() > 1 && from[0].size() < kRecordBytes) {
    thread_local std::array<char, kRecordBytes> gathered;
    size = 0;
    for (const auto& b : from) {
      const std::size_t take = std::min(b.size(), kRecordBytes - size);
      std::memcpy(gathered.data() + size, b.data(), take);
      size += take;
      if (size == kRecordBytes) break;
    }
    data = gathered.data();
  }
  ERR_clear_error();
  sysError_ = 0;
  std::size_t n = 0;
  const int r = SSL_write_ex(ssl, data, size, &n);
  if (r != 1) return failure(r, false);
  state = n;
  if (!flush(ec)) return wantWrite();
  return done(ec, ec ? 0 : n);
}

Step Core::shutdown() {
  error_code ec;
  if (!shutdownSent_) {
    ERR_clear_error();
    sysError_ = 0;
    const int r = SSL_shutdown(ssl);
    if (r < 0) {
      const Step s = failure(r, false);
      if (s.kind == Step::kDone) return s;
    }
    shutdownSent_ = true;
  }
  if (!flush(ec)) return wantWrite();
  return done(ec);
}

Step Core::failure(int result, bool handshaking) {
  const int err = SSL_get_error(ssl, result);
  error_code ec;
  switch (err) {
    case SSL_ERROR_WANT_READ:
      // The peer's answer can only come once what we sent has left.
      if (handshaking && !flush(ec)) return wantWrite();
      if (ec) return done(ec);
      return wantRead();
    case SSL_ERROR_WANT_WRITE:
      return wantWrite();
    default:
      return done(errorFor(err));
  }
}

error_code Core::errorFor(int sslError) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  switch (sslError) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;  // the peer's close_notify
    case SSL_ERROR_SYSCALL:
      if (code != 0) return error_code(static_cast<int>(code), asio::error::get_ssl_category());
      if (sysError_ != 0) return error_code(sysError_, boost::system::system_category());
      // The connection ended without close_notify: what came may be cut.
      return asio::ssl::error::stream_truncated;
    case SSL_ERROR_SSL:
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return asio::ssl::error::stream_truncated;
      }
      if (code != 0) return error_code(static_cast<int>(code), asio::error::get_ssl_category());
      return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
    default:
      return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
  }
}

bool Core::flush(error_code& ec) {
  const int fd = tcp.socket().native_handle();
  while (spillFrom_ < spill_.size()) {
    const ssize_t n = ::send(fd, spill_.data() + spillFrom_, spill_.size() - spillFrom_,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      spillFrom_ += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    ec = error_code(errno, boost::system::system_category());
    spillFrom_ = spill_.size();
  }
  if (!spill_.empty()) {
    spill_.clear();
    if (spill_.capacity() > kKeptSpill) spill_ = std::vector<char>();
    spillFrom_ = 0;
  }
  return true;
}

int Core::bioWrite(const char* data, std::size_t size, std::size_t* written) {
  std::size_t sent = 0;
  if (spillFrom_ == spill_.size()) {
    const int fd = tcp.socket().native_handle();
    while (sent < size) {
      const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      sysError_ = errno;
      return 0;
    }
  }
  // Behind what waits already, in order: OpenSSL is told all was taken.
  spill_.insert(spill_.end(), data + sent, data + size);
  *written = size;
  return 1;
}

// 1 with bytes, 0 at the end of the stream or on an error, -1 for "try
// again once the socket is readable".
int Core::bioRead(char* data, std::size_t size, std::size_t* read) {
  const int fd = tcp.socket().native_handle();
  for (;;) {
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) {
      *read = static_cast<std::size_t>(n);
      drained_ = *read < size;
      return 1;
    }
    if (n == 0) {
      eof_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      drained_ = true;
      return -1;
    }
    sysError_ = errno;
    return 0;
  }
}

error_code Core::beginWait() {
  if (const auto& deadline = tcp.deadline()) {
    if (TlsTcp::clock::now() >= *deadline) {
      timedOut_ = true;
      error_code ignored;
      tcp.socket().close(ignored);
      return net::beast::error::timeout;
    }
    armTimer();
  }
  ++waiters_;
  return {};
}

error_code Core::endWait(error_code ec) {
  // Nothing waits any more: the limit's timer must not keep the event loop
  // busy (a kept-alive connection lives on idle, and a loop that runs until
  // its work is done would wait for the timer).
  if (--waiters_ == 0 && timerArmed_) {
    timerArmed_ = false;
    timer_->cancel();
  }
  if (ec && timedOut_) return net::beast::error::timeout;
  return ec;
}

void Core::armTimer() {
  if (timerArmed_ && armedGeneration_ == tcp.generation()) return;
  if (!timer_) timer_.emplace(tcp.get_executor());
  timer_->expires_at(*tcp.deadline());
  timerArmed_ = true;
  armedGeneration_ = tcp.generation();
  timer_->async_wait([weak = weak_from_this(), generation = armedGeneration_](error_code ec) {
    auto self = weak.lock();
    if (!self || ec) return;
    self->onDeadline(generation);
  });
}

void Core::onDeadline(std::uint64_t generation) {
  if (generation != armedGeneration_) return;  // armed again since
  timerArmed_ = false;
  const auto& deadline = tcp.deadline();
  if (!deadline) {
    timer_.reset();
    return;
  }
  if (waiters_ == 0) return;  // the next wait looks at the limit itself
  if (tcp.generation() != generation && TlsTcp::clock::now() < *deadline) {
    armTimer();  // a later limit was set meanwhile
    return;
  }
  timedOut_ = true;
  error_code ignored;
  tcp.socket().close(ignored);
}

}  // namespace tlsdetail

TlsStream::TlsStream(TcpStream&& tcp, SSL_CTX* ctx)
    : core_(std::make_shared<tlsdetail::Core>(std::move(tcp), ctx)) {}

TlsStream& TlsStream::operator=(TlsStream&& other) noexcept {
  if (this != &other) {
    if (core_) core_->tcp.close();
    core_ = std::move(other.core_);
  }
  return *this;
}

TlsStream::~TlsStream() {
  if (core_) core_->tcp.close();
}

void TlsStream::releaseBuffers() { core_->releaseBuffers(); }

std::size_t TlsStream::read_some(asio::mutable_buffer into, error_code& ec) {
  const tlsdetail::Step step = core_->read(into);
  if (step.kind != tlsdetail::Step::kDone) {
    ec = asio::error::would_block;
    return 0;
  }
  ec = step.ec;
  return step.bytes;
}

std::size_t TlsStream::write_some(std::span<const asio::const_buffer> from, error_code& ec,
                                  bool& flushed) {
  std::optional<std::size_t> taken;
  const tlsdetail::Step step = core_->write(from, taken);
  flushed = step.kind == tlsdetail::Step::kDone;
  if (flushed) {
    ec = step.ec;
    return step.bytes;
  }
  ec = taken ? error_code() : error_code(asio::error::would_block);
  return taken.value_or(0);
}

}  // namespace korvo::transport
