// Artifact staging of a large file from a loopback HTTPS server, against
// what the same work costs with standard tools in the same run: a plain
// download of the file with curl plus `openssl dgst -sha256` of it. The
// server streams the file from disk; the staging's resident memory is
// read before and after.
//
//   staging_bench [SIZE_MIB]      (1024 by default)
//
// Every address is on loopback.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "agent/artifacts/staging.h"
#include "base/encoding.h"
#include "bench_tls.h"
#include "identity/keys.h"
#include "transport/http_server.h"
#include "transport/io_runtime.h"

namespace {

using namespace korvo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double rssMiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

double timed(const std::string& shell) {
  const auto started = Clock::now();
  if (std::system(shell.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", shell.c_str());
    std::exit(1);
  }
  return seconds(started);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const fs::path dir = fs::temp_directory_path() / ("staging-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string artifact = (dir / "artifact.bin").string();

  // The artifact: pseudo-random bytes (so no layer can shortcut zeros),
  // hashed as they are written.
  identity::Sha256 hash;
  {
    std::ofstream out(artifact, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (std::uint64_t i = 0; i < mib; ++i) {
      for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(block.data() + j, &x, 8);
      }
      hash.update(block);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const agent::Digest digest = hash.finish();

  // A loopback HTTPS server that streams the file in 256 KiB pieces. The
  // agent trusts the platform's roots: here, the bench's CA.
  if (!bench::serverCertificate(dir)) return 1;
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  auto tls =
      transport::ServerTLS::create((dir / "cert.pem").string(), (dir / "key.pem").string(), "");
  if (!tls) return 1;
  transport::IoRuntime io;
  auto server = transport::HttpServer::create(
      io.executor(),
      [&artifact](transport::ServerExchange& ex) -> net::Task<void> {
        std::ifstream in(artifact, std::ios::binary);
        transport::ServerResponse head(boost::beast::http::status::ok, 11);
        head.content_length(fs::file_size(artifact));
        if (!co_await ex.beginStream(std::move(head))) co_return;
        std::string piece(256 * 1024, '\0');
        while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) ||
               in.gcount() > 0) {
          const auto n = static_cast<std::size_t>(in.gcount());
          if (!co_await ex.writeStream(std::string_view(piece).substr(0, n))) co_return;
        }
        (void)co_await ex.endStream();
      },
      *tls);
  auto bound = server->listen("127.0.0.1", 0);
  if (!bound) return 1;
  server->start();
  const std::string url = "https://127.0.0.1:" + std::to_string(server->port()) + "/artifact";

  // Baseline: curl's download to a file, then OpenSSL's digest of it.
  const std::string copy = (dir / "curl.bin").string();
  const double download =
      timed("curl -sS --cacert " + (dir / "ca.pem").string() + " -o " + copy + " " + url);
  const double dgst = timed("openssl dgst -sha256 " + copy + " >/dev/null");
  fs::remove(copy);

  agent::Config config;
  config.ArtifactDir = (dir / "cache").string();
  config.AllowUnsignedArtifacts = true;
  const std::string payload =
      R"({"source_url":")" + url + R"(","digest":")" + hexEncode(digest) + R"("})";
  const double before = rssMiB();
  const auto started = Clock::now();
  auto staged =
      agent::stageVerifiedArtifact(Context::background(), agent::Payload::parse(payload), config);
  const double staging = seconds(started);
  const double after = rssMiB();
  if (!staged) {
    std::fprintf(stderr, "staging failed: %s\n", staged.error().what());
    return 1;
  }
  const double baseline = download + dgst;
  std::printf("artifact %llu MiB over loopback HTTPS\n", static_cast<unsigned long long>(mib));
  std::printf("curl download %.2f s + openssl dgst %.2f s = %.2f s\n", download, dgst, baseline);
  std::printf("stageVerifiedArtifact  %.2f s  (%.0f MiB/s)   ratio %.2f\n", staging,
              static_cast<double>(mib) / staging, baseline / staging);
  std::printf("bench RSS before %.1f MiB, after %.1f MiB\n", before, after);
  server->stop();
  fs::remove_all(dir);
  return 0;
}
