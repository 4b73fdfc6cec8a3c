// A stand-in for the Korvo application's web panel, on 127.0.0.1, for
// tunnel tests, benchmarks and the demo. Plain HTTP requests:
//   /            a small HTML page linking the others
//   /status      {"status":"ok",...} as JSON
//   /echo...     any method: answers 201 "METHOD TARGET" (the target as
//                received) with two cookies and a header in lower case;
//                the request is kept (lastRequest)
//   /size/N      N bytes
//   /gzip        a gzip-compressed text when the request accepts gzip
//   /moved       302 to /elsewhere
//   /slow/MS     the answer after MS milliseconds
//   /hang        nothing for ten seconds
// WebSocket upgrades:
//   /echo        echoes every message as it came; of the offered
//                subprotocols it takes the first it knows ("korvo.v1",
//                "korvo.v2")
//   /close/N     closes at once with code N (reason: the query's "reason",
//                or "bye")
//   /silent      reads nothing for thirty seconds
//   /big/N       sends one binary message of N bytes, then echoes
// How each echoing connection ended is kept, in order (nextEnd).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/http_server.h"
#include "transport/io_runtime.h"

namespace korvo::sim {

// `text` compressed as a gzip stream.
std::string gzipText(std::string_view text);

class FakeKorvoPanel {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string host;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;
    // The value of the first header of that name (any case), or "".
    std::string header(std::string_view name) const;
  };

  // Listens on 127.0.0.1, on `port` or a free one.
  explicit FakeKorvoPanel(std::uint16_t port = 0);
  ~FakeKorvoPanel();
  FakeKorvoPanel(const FakeKorvoPanel&) = delete;
  FakeKorvoPanel& operator=(const FakeKorvoPanel&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"

  // The last request to "/echo…", or the last WebSocket upgrade.
  Request lastRequest() const;
  // How the next echoing WebSocket ended, "CODE REASON" as the panel saw
  // the client's close, or "<none>" when none ends within `limit`.
  std::string nextEnd(std::chrono::milliseconds limit = std::chrono::seconds(15));

  void stop();

 private:
  net::Task<void> serve(transport::ServerExchange& ex);
  net::Task<void> serveWebSocket(transport::ServerExchange& ex, std::string path);
  Request remember(const transport::ServerRequest& req);

  mutable std::mutex mu_;
  std::condition_variable endsChanged_;
  std::vector<std::string> ends_;
  Request last_;
  transport::IoRuntime io_;
  std::shared_ptr<transport::HttpServer> server_;
};

}  // namespace korvo::sim
