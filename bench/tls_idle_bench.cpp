// Memory of idle WebSocket connections, plain, over TLS and over mutual TLS:
// N clients in this process dial a server in a child process of its own,
// each connection with a read waiting on both sides (as a relay's sessions
// wait), and the resident memory each side gained is divided by N.
//
//   tls_idle_bench [N]
//
// Every address is on loopback.
#include <malloc.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "bench_child.h"
#include "identity/ca.h"
#include "identity/certificate.h"
#include "identity/keys.h"
#include "transport/http_server.h"
#include "transport/websocket.h"

namespace {

using namespace korvo;
namespace asio = net::asio;
namespace fs = std::filesystem;

double rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
  }
  return 0;
}

// Sessions that wait for a message that never comes. (The result is named:
// g++ 12 destroys the temporary of an awaited condition twice.)
net::Task<void> hold(std::unique_ptr<transport::WebSocket> ws) {
  for (;;) {
    auto m = co_await ws->read();
    if (!m) break;
  }
}

net::Task<void> holdRaw(transport::WebSocket* ws) {
  for (;;) {
    auto m = co_await ws->read();
    if (!m) break;
  }
}

// The server: every upgrade becomes a held session. Prints its port.
int runServer(const fs::path& dir, const std::string& shape) {
  raiseOpenFileLimit();
  asio::io_context io;
  std::shared_ptr<transport::ServerTLS> tls;
  if (shape != "plain") {
    auto made =
        transport::ServerTLS::create((dir / "cert.pem").string(), (dir / "key.pem").string(),
                                     shape == "mtls" ? (dir / "ca.pem").string() : "");
    if (!made) {
      std::fprintf(stderr, "server TLS: %s\n", made.error().message().c_str());
      return 1;
    }
    tls = *made;
  }
  auto server = transport::HttpServer::create(
      io.get_executor(),
      [](transport::ServerExchange& ex) -> net::Task<void> {
        auto ws = co_await ex.acceptWebSocket("", 1 << 20);
        if (ws) co_await hold(std::move(*ws));
      },
      tls);
  auto ep = server->listen("127.0.0.1", 0);
  if (!ep) return 1;
  server->start();
  std::printf("listening port=%u\n", static_cast<unsigned>(ep->port()));
  std::fflush(stdout);
  io.run();
  return 0;
}

// A CA, a server certificate for 127.0.0.1 and a device certificate (a
// node's) in `dir`.
bool makeCertificates(const fs::path& dir, std::string& devicePem, std::string& deviceKey) {
  auto ca = identity::CertificateAuthority::create("Korvo bench CA");
  auto serverKey = identity::NewPrivateKey();
  auto nodeKey = identity::NewPrivateKey();
  if (!ca || !serverKey || !nodeKey) return false;
  const auto issue = [&](const std::string& key, const std::string& cn,
                         std::vector<std::string> ous, std::vector<std::string> ips) {
    identity::CertificateRequest req;
    req.publicKey = identity::PublicKey(key)->publicKey;
    req.commonName = cn;
    req.organizationalUnits = std::move(ous);
    req.ipAddresses = std::move(ips);
    req.notBefore = Time::now().add(-std::chrono::hours(1));
    req.notAfter = Time::now().add(std::chrono::hours(24));
    return ca->issue(req);
  };
  auto serverPem = issue(*serverKey, "korvo bench server", {}, {"127.0.0.1"});
  auto nodePem = issue(*nodeKey, "kvi-bench", {"node"}, {});
  if (!serverPem || !nodePem) return false;
  auto serverCert = identity::DeviceTLSCertificate(*serverPem, *serverKey);
  if (!serverCert) return false;
  devicePem = *nodePem;
  deviceKey = *nodeKey;
  return writeFileAtomic((dir / "ca.pem").string(), ca->certificatePem(), ".ca-*") &&
         writeFileAtomic((dir / "cert.pem").string(), *serverPem, ".cert-*") &&
         writeFileAtomic((dir / "key.pem").string(), serverCert->privateKeyPem, ".key-*");
}

struct Figures {
  double serverKiB = 0;
  double clientKiB = 0;
  std::size_t held = 0;
};

Figures measure(const std::string& self, const fs::path& dir, const std::string& shape,
                std::size_t n, const identity::DeviceCertificate& device) {
  bench::Child server(self, {"--serve", dir.string(), shape}, (dir / (shape + ".log")).string());
  const std::string port = server.waitForAttr("listening", "port");
  std::shared_ptr<const transport::ClientTLS> tls;
  if (shape != "plain") {
    transport::ClientCertificateLoader loader;
    if (shape == "mtls") {
      loader = [device] { return Result<std::optional<identity::DeviceCertificate>>(device); };
    }
    auto made = transport::ClientTLS::create((dir / "ca.pem").string(), "", loader);
    if (!made) {
      std::fprintf(stderr, "client TLS: %s\n", made.error().message().c_str());
      std::exit(1);
    }
    tls = *made;
  }
  asio::io_context io;
  std::vector<std::unique_ptr<transport::WebSocket>> sockets(n);
  std::atomic<std::size_t> dialed{0}, failed{0};
  const std::string url =
      std::string(shape == "plain" ? "ws" : "wss") + "://127.0.0.1:" + port + "/";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  malloc_trim(0);
  const double serverBefore = rssKiB(server.pid);
  const double clientBefore = rssKiB(::getpid());
  // A few dials at a time, each connection then held with a read waiting.
  constexpr std::size_t kParallel = 32;
  std::atomic<std::size_t> next{0};
  for (std::size_t w = 0; w < kParallel; ++w) {
    asio::co_spawn(
        io,
        [&]() -> net::Task<void> {
          for (std::size_t i; (i = next++) < n;) {
            transport::WebSocketDialOptions options;
            options.dial.tls = tls;
            options.dial.proxy = transport::ProxySettings{};
            auto d = co_await transport::dialWebSocket(Context::background(), url, options);
            if (!d.socket) {
              if (failed++ == 0) {
                std::fprintf(stderr, "dial: %s\n", d.error ? d.error->message().c_str() : "?");
              }
              continue;
            }
            ++dialed;
            std::unique_ptr<transport::WebSocket> held = std::move(d.socket);
            transport::WebSocket* raw = held.get();
            sockets[i] = std::move(held);
            asio::co_spawn(io, holdRaw(raw), asio::detached);
          }
        },
        asio::detached);
  }
  while (dialed + failed < n) io.run_for(std::chrono::milliseconds(50));
  // The last handshakes settle, then both sides are idle.
  io.run_for(std::chrono::seconds(2));
  malloc_trim(0);
  Figures f;
  f.held = dialed;
  f.serverKiB = (rssKiB(server.pid) - serverBefore) / static_cast<double>(dialed);
  f.clientKiB = (rssKiB(::getpid()) - clientBefore) / static_cast<double>(dialed);
  for (auto& s : sockets) {
    if (s) s->abort();
  }
  io.run_for(std::chrono::milliseconds(500));
  sockets.clear();
  server.stop();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--serve") return runServer(argv[2], argv[3]);
  const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 2000;
  raiseOpenFileLimit();
  const fs::path dir = fs::temp_directory_path() / ("korvo-tls-idle-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string devicePem, deviceKey;
  if (!makeCertificates(dir, devicePem, deviceKey)) {
    std::fprintf(stderr, "could not make certificates\n");
    return 1;
  }
  auto device = identity::DeviceTLSCertificate(devicePem, deviceKey);
  if (!device) return 1;
  const std::string self = fs::canonical("/proc/self/exe").string();
  std::printf("idle WebSocket connections, %zu per shape, resident memory per connection\n", n);
  for (const std::string shape : {"plain", "tls", "mtls"}) {
    const Figures f = measure(self, dir, shape, n, *device);
    std::printf("%-6s held %zu: server %.1f KiB, client %.1f KiB per connection\n", shape.c_str(),
                f.held, f.serverKiB, f.clientKiB);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
