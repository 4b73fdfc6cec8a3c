#include "transport/connection_pool.h"

#include <poll.h>

#include <atomic>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace korvo::transport {
namespace asio = net::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<std::size_t> totalIdle{0};

struct IdleConnection {
  ClientStream conn;
  Clock::time_point since;
};

// The idle connections of one event loop. As a service of the loop's
// execution context it is shut down with the loop, before the services the
// sockets need: no connection outlives the loop it belongs to.
class IdleConnections : public asio::execution_context::service {
 public:
  using key_type = IdleConnections;
  static inline asio::execution_context::id id;

  explicit IdleConnections(asio::execution_context& owner)
      : asio::execution_context::service(owner) {}
  ~IdleConnections() override { shutdown(); }

  std::optional<ClientStream> take(const std::string& destination,
                                   const std::function<Result<std::string>()>& identity) {
    std::optional<std::string> current;  // asked once, outside the lock
    for (;;) {
      std::optional<IdleConnection> entry = popNewest(destination);
      if (!entry) return std::nullopt;
      bool good = Clock::now() - entry->since < kIdleConnectionTime &&
                  !peerClosedOrSpoke(entry->conn);
      const std::string& made = entry->conn.tlsIdentity;
      if (good && !made.empty() && made != kUnasked) {
        // A connection that presented a certificate is only taken while
        // the loader still supplies that certificate.
        if (!current) {
          auto supplied = identity();
          current = supplied ? *supplied : std::string("unavailable");
        }
        good = *current == made;
      }
      if (good) return std::move(entry->conn);
      entry->conn.close();
    }
  }

  void put(const std::string& destination, ClientStream conn) {
    std::vector<ClientStream> dropped;
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      dropExpiredLocked(now, dropped);
      if (totalIdle.load() >= kMaxIdleConnections && !dropOldestLocked(dropped)) {
        dropped.push_back(std::move(conn));  // the other loops hold the room
      } else {
        byDestination_[destination].push_back(IdleConnection{std::move(conn), now});
        totalIdle.fetch_add(1);
      }
    }
    for (auto& c : dropped) c.close();
  }

 private:
  std::optional<IdleConnection> popNewest(const std::string& destination) {
    std::lock_guard lock(mu_);
    auto it = byDestination_.find(destination);
    if (it == byDestination_.end()) return std::nullopt;
    IdleConnection entry = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) byDestination_.erase(it);
    totalIdle.fetch_sub(1);
    return entry;
  }

  void shutdown() override {
    std::lock_guard lock(mu_);
    for (auto& [destination, list] : byDestination_) {
      totalIdle.fetch_sub(list.size());
      for (auto& entry : list) entry.conn.close();
    }
    byDestination_.clear();
  }

  // Each list is oldest first.
  void dropExpiredLocked(Clock::time_point now, std::vector<ClientStream>& dropped) {
    for (auto it = byDestination_.begin(); it != byDestination_.end();) {
      auto& list = it->second;
      std::size_t n = 0;
      while (n < list.size() && now - list[n].since >= kIdleConnectionTime) ++n;
      for (std::size_t i = 0; i < n; ++i) dropped.push_back(std::move(list[i].conn));
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
      totalIdle.fetch_sub(n);
      it = list.empty() ? byDestination_.erase(it) : std::next(it);
    }
  }

  bool dropOldestLocked(std::vector<ClientStream>& dropped) {
    auto oldest = byDestination_.end();
    for (auto it = byDestination_.begin(); it != byDestination_.end(); ++it) {
      if (oldest == byDestination_.end() || it->second.front().since < oldest->second.front().since) {
        oldest = it;
      }
    }
    if (oldest == byDestination_.end()) return false;
    dropped.push_back(std::move(oldest->second.front().conn));
    oldest->second.erase(oldest->second.begin());
    totalIdle.fetch_sub(1);
    if (oldest->second.empty()) byDestination_.erase(oldest);
    return true;
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::vector<IdleConnection>> byDestination_;
};

IdleConnections& idleOf(const asio::any_io_executor& executor) {
  return asio::use_service<IdleConnections>(asio::query(executor, asio::execution::context));
}

}  // namespace

bool peerClosedOrSpoke(ClientStream& conn) {
  // Over TLS what came after the answer may already be in OpenSSL's
  // buffer, read ahead with it.
  if (auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&conn.stream)) {
    if ((*tls)->pending()) return true;
  }
  pollfd p{};
  p.fd = conn.socket().native_handle();
  p.events = POLLIN | POLLRDHUP;
  // A server that closed sent its end of stream (and over TLS its
  // close_notify first); one that sent anything else between answers
  // broke the exchange order. Either way the connection is not used again.
  return ::poll(&p, 1, 0) != 0;
}

std::optional<ClientStream> ConnectionPool::take(
    const asio::any_io_executor& executor, const std::string& destination,
    const std::function<Result<std::string>()>& identity) {
  if (totalIdle.load() == 0) return std::nullopt;
  return idleOf(executor).take(destination, identity);
}

void ConnectionPool::put(const asio::any_io_executor& executor, const std::string& destination,
                         ClientStream conn) {
  conn.expiresAt(std::nullopt);
  // Nothing reads a kept connection until it is taken again: OpenSSL's
  // record buffers are not kept with it.
  if (auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&conn.stream)) (*tls)->releaseBuffers();
  idleOf(executor).put(destination, std::move(conn));
}

std::size_t ConnectionPool::idle() { return totalIdle.load(); }

}  // namespace korvo::transport
