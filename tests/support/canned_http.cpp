#include "support/canned_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/loopback.h"

namespace korvo::test {

CannedHttpServer::CannedHttpServer(std::string answer) : answer_(std::move(answer)) {
  listener_ = listenOnLoopback(port_);
  if (listener_ < 0) throw std::runtime_error("canned HTTP server: cannot listen on 127.0.0.1");
  thread_ = std::jthread([this](const std::stop_token& stop) { serve(stop); });
}

CannedHttpServer::~CannedHttpServer() {
  thread_.request_stop();
  thread_.join();
  ::close(listener_);
}

std::string CannedHttpServer::lastRequest() const {
  std::lock_guard lock(mu_);
  return last_;
}

void CannedHttpServer::serve(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    ++accepted_;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd c{conn, POLLIN, 0};
      if (::poll(&c, 1, 5000) <= 0) break;
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      last_ = request.substr(0, request.find("\r\n\r\n"));
    }
    for (std::size_t sent = 0; sent < answer_.size();) {
      const ssize_t n = ::send(conn, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(conn, SHUT_WR);
    // Whatever else comes is read, so that the peer sees our end, not a reset.
    for (pollfd c{conn, POLLIN, 0}; ::poll(&c, 1, 1000) > 0 && ::read(conn, buf, sizeof buf) > 0;) {
    }
    ::close(conn);
  }
}

}  // namespace korvo::test
