/*
 * Forwards TCP connections between loopback clients and one target port, with one accepting thread
 * and a pump thread for each connection. A pump shares its Link with the list that freeze() and
 * inject() walk, and an atomic flag in the Link tells the pump to stop reading. The mutex guards
 * both lists while connections are being accepted, and a single eventfd ends the loops when the
 * proxy is destroyed.
 */
#include "support/freezing_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace korvo::test {

// Closes both sockets when the last shared_ptr goes, so a link still in the list keeps its
// descriptors valid after its pump has returned.
struct FreezingProxy::Link {
  int client = -1;
  int upstream = -1;
  std::atomic<bool> frozen{false};
  ~Link() {
    if (client >= 0) ::close(client);
    if (upstream >= 0) ::close(upstream);
  }
};

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Writes all of it unless the socket fails.
bool sendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

FreezingProxy::FreezingProxy(std::uint16_t targetPort) : target_(targetPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || wakeFd_ < 0 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("freezing proxy: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::jthread([this] { acceptLoop(); });
}

FreezingProxy::~FreezingProxy() {
  // Nothing reads the eventfd, so this one write stays visible to the acceptor and to each pump.
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // The acceptor is joined first because it appends to threads_, which is cleared next without the
  // lock.
  acceptor_ = {};
  threads_.clear();  // joins every pump
  links_.clear();
  ::close(listenFd_);
  ::close(wakeFd_);
}

void FreezingProxy::freeze() {
  std::lock_guard lock(mu_);
  for (auto& link : links_) link->frozen = true;
}

void FreezingProxy::inject(const std::string& bytes, bool end) {
  std::lock_guard lock(mu_);
  for (auto& link : links_) {
    if (link->frozen.exchange(true)) continue;
    // The pump may be moving a last piece right now; let it finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)sendAll(link->client, bytes.data(), bytes.size());
    if (end) ::shutdown(link->client, SHUT_RDWR);
  }
}

void FreezingProxy::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    auto link = std::make_shared<Link>();
    link->client = client;
    link->upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(target_);
    // On failure the only reference to the link goes here, which closes the client's socket and
    // leaves the connection uncounted.
    if (::connect(link->upstream, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) continue;
    ++accepted_;
    std::lock_guard lock(mu_);
    links_.push_back(link);
    threads_.emplace_back([this, link] { pump(link); });
  }
}

void FreezingProxy::pump(const std::shared_ptr<Link>& link) {
  char buf[16384];
  for (;;) {
    // A frozen link only waits for the end of the proxy; the kernel keeps
    // both connections open and unread.
    const nfds_t watched = link->frozen ? 1 : 3;
    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {link->client, POLLIN, 0}, {link->upstream, POLLIN, 0}};
    // The 100 ms limit lets an idle pump notice `frozen`, well within the 200 ms that inject()
    // waits before writing.
    if (::poll(fds, watched, 100) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    if (watched == 1) continue;
    for (int i = 1; i <= 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // 3 - i picks the other side: bytes from the client (1) go to the upstream (2), and the
      // reverse. End of stream on either side ends both.
      if (n <= 0 || !sendAll(fds[3 - i].fd, buf, static_cast<std::size_t>(n))) {
        ::shutdown(link->client, SHUT_RDWR);
        ::shutdown(link->upstream, SHUT_RDWR);
        return;
      }
    }
  }
}

}  // namespace korvo::test
