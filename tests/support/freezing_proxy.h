// A TCP forwarder on 127.0.0.1 that can fall silent. freeze() stops moving
// bytes on every connection it has, in both directions, without closing
// anything: to both ends the peer looks like a host that died or a NAT that
// forgot the connection (no FIN, no RST). Connections made later flow
// normally.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvo::test {

class FreezingProxy {
 public:
  // Forwards to 127.0.0.1:targetPort; listens on a free port.
  explicit FreezingProxy(std::uint16_t targetPort);
  ~FreezingProxy();
  FreezingProxy(const FreezingProxy&) = delete;
  FreezingProxy& operator=(const FreezingProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // Silences the connections open now.
  void freeze();
  // Silences the connections open now, then sends `bytes` to each client
  // as if the target had sent them, and with `end` closes the client side
  // after them.
  void inject(const std::string& bytes, bool end);
  // How many connections were accepted so far.
  std::size_t accepted() const { return accepted_.load(); }

 private:
  struct Link;
  void acceptLoop();
  void pump(const std::shared_ptr<Link>& link);

  const std::uint16_t target_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd: ends every loop
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::mutex mu_;
  std::list<std::shared_ptr<Link>> links_;
  std::list<std::jthread> threads_;
  std::jthread acceptor_;
};

}  // namespace korvo::test
