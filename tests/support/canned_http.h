// A loopback listener that gives every connection the same bytes once the
// request's header lines are in, whatever it asked: for answers that an
// HTTP server of ours would never give.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace korvo::test {

class CannedHttpServer {
 public:
  explicit CannedHttpServer(std::string answer);
  ~CannedHttpServer();
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  std::size_t connections() const { return accepted_; }
  // The request line and header lines of the last connection, as sent.
  std::string lastRequest() const;

 private:
  void serve(const std::stop_token& stop);

  const std::string answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_ = 0;
  mutable std::mutex mu_;
  std::string last_;
  std::jthread thread_;
};

}  // namespace korvo::test
