// The serve subcommand: flags, the development PKI in the data directory,
// the agent and admin servers on one I/O thread, and the stop by signal.
#include <sys/stat.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstdio>
#include <future>
#include <thread>

#include "base/hosts.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/json_reader.h"
#include "base/logger.h"
#include "base/signals.h"
#include "base/strings.h"
#include "commands.h"
#include "identity/certificate.h"
#include "identity/keys.h"
#include "manager.h"
#include "transport/url.h"

namespace korvo::devmanager {
namespace asio = net::asio;

namespace {

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port", "[v6]:port" or ":port" (all addresses).
Result<HostPort> splitHostPort(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address " + quote(text));
  HostPort out;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  out.host = host.empty() ? "0.0.0.0" : std::string(host);
  const std::string_view port = text.substr(colon + 1);
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return fail("invalid port in address " + quote(text));
  }
  return out;
}

// The URL a client on this machine uses for a listener.
std::string localURL(const std::string& scheme, const std::string& host, std::uint16_t port) {
  std::string h = host == "0.0.0.0" ? "127.0.0.1" : host == "::" ? "::1" : host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return scheme + "://" + h + ":" + std::to_string(port);
}

Result<void> writeFile(const std::string& path, const std::string& text, mode_t mode) {
  if (auto w = writeFileAtomic(path, text, baseName(path) + ".tmp-*"); !w) return w;
  if (mode != 0600 && ::chmod(path.c_str(), mode) != 0) {
    return fail(Error::fromErrno("chmod " + path, errno));
  }
  return {};
}

// Both files of a pair, nothing when neither exists, an error otherwise.
Result<std::optional<std::pair<std::string, std::string>>> readPair(const std::string& a,
                                                                    const std::string& b) {
  auto first = readFile(a);
  auto second = readFile(b);
  if (first && second) return std::make_pair(*first, *second);
  if (!first && !second && isNotFound(first.error()) && isNotFound(second.error())) {
    return std::nullopt;
  }
  return fail(first ? second.error() : first.error());
}

// The development CA, made on the first start and kept in the data
// directory so that agents enrolled earlier keep trusting the server.
Result<identity::CertificateAuthority> loadOrCreateCA(const std::string& dir) {
  const std::string certPath = dir + "/ca.pem";
  const std::string keyPath = dir + "/ca-key.pem";
  auto kept = readPair(certPath, keyPath);
  if (!kept) return fail(kept.error().wrap("load development CA"));
  if (*kept) return identity::CertificateAuthority::load((*kept)->first, (*kept)->second);
  auto ca = identity::CertificateAuthority::create("Korvo Dev Manager CA");
  if (!ca) return fail(ca.error());
  if (auto w = writeFile(keyPath, ca->privateKeyPem(), 0600); !w) return fail(w.error());
  if (auto w = writeFile(certPath, ca->certificatePem(), 0644); !w) return fail(w.error());
  return ca;
}

// The server certificate and key (PEM) for 127.0.0.1, ::1 and localhost.
Result<std::pair<std::string, std::string>> loadOrCreateServerCertificate(
    const std::string& dir, const identity::CertificateAuthority& ca) {
  const std::string certPath = dir + "/server.pem";
  const std::string keyPath = dir + "/server-key.pem";
  auto kept = readPair(certPath, keyPath);
  if (!kept) return fail(kept.error().wrap("load server certificate"));
  if (*kept) return **kept;

  auto key = identity::NewPrivateKey();
  if (!key) return fail(key.error());
  auto pub = identity::PublicKey(*key);
  if (!pub) return fail(pub.error());
  const Time now = Time::now();
  identity::CertificateRequest req;
  req.publicKey = pub->publicKey;
  req.commonName = "korvo dev manager";
  req.dnsNames = {"localhost"};
  req.ipAddresses = {"127.0.0.1", "::1"};
  req.notBefore = now.add(-std::chrono::hours(1));
  req.notAfter = now.add(std::chrono::hours(24 * 825));
  auto pem = ca.issue(req);
  if (!pem) return fail(pem.error());
  // The device-certificate loader gives the key its PKCS #8 PEM form.
  auto joined = identity::DeviceTLSCertificate(*pem, *key);
  if (!joined) return fail(joined.error());
  if (auto w = writeFile(keyPath, joined->privateKeyPem, 0600); !w) return fail(w.error());
  if (auto w = writeFile(certPath, *pem, 0644); !w) return fail(w.error());
  return std::make_pair(*pem, joined->privateKeyPem);
}

Result<std::vector<protocol::Cluster>> loadTopology(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error().wrap("read topology"));
  auto doc = parseJson(*text);
  if (!doc || !doc->is_array()) return fail("topology " + path + " is not a JSON list");
  auto raws = rawElements(*text);
  if (!raws) return fail(raws.error().wrap("read topology " + path));
  std::vector<protocol::Cluster> out;
  for (std::size_t i = 0; i < doc->get_array().size(); ++i) {
    auto c = decodeRecord<protocol::Cluster>(JsonNode{&doc->get_array()[i], raws->at(i)});
    if (!c) return fail(c.error().wrap("decode topology " + path));
    out.push_back(std::move(*c));
  }
  return out;
}

struct ServeFlags {
  std::string listen, data, tokens, upstreamToken, topology, admin, tlsCert, tlsKey;
  bool tls = false;
  bool requireMTLS = false;
  Duration certValidity{};
};

// The checks that make flags unusable (exit 2); the text goes to stderr.
std::string checkFlags(const ServeFlags& f, std::vector<std::string>& tokens, HostPort& listen,
                       HostPort& admin) {
  if (isSpaceText(f.data)) return "--data is required";
  if (f.requireMTLS && !f.tls) return "--require-mtls requires --tls";
  if (f.tlsCert.empty() != f.tlsKey.empty()) return "--tls-cert and --tls-key go together";
  if (!f.tlsCert.empty() && !f.tls) return "--tls-cert requires --tls";
  if (f.certValidity.count() <= 0) return "--cert-validity must be positive";
  for (std::string_view rest = f.tokens;;) {
    const auto comma = rest.find(',');
    if (auto t = trimSpace(rest.substr(0, comma)); !t.empty()) tokens.emplace_back(t);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (tokens.empty()) return "--token must name at least one token";
  auto l = splitHostPort(f.listen);
  if (!l) return "--listen: " + l.error().message();
  listen = *l;
  auto a = splitHostPort(f.admin);
  if (!a) return "--admin: " + a.error().message();
  if (!isLoopbackHost(a->host)) return "--admin must be a loopback address";
  admin = *a;
  return {};
}

struct Servers {
  std::shared_ptr<transport::HttpServer> agent, admin;
  std::string caPath;
};

Result<Servers> startServers(asio::io_context& io, Manager& manager, const ServeFlags& f,
                             const HostPort& listen, const HostPort& admin,
                             std::shared_ptr<const transport::ServerTLS> tls,
                             const std::string& caPath) {
  Servers s;
  s.caPath = caPath;
  s.agent = transport::HttpServer::create(
      io.get_executor(),
      [&manager](transport::ServerExchange& ex) { return manager.serveAgent(ex); }, tls);
  s.admin = transport::HttpServer::create(
      io.get_executor(),
      [&manager](transport::ServerExchange& ex) { return manager.serveAdmin(ex); });
  if (auto l = s.agent->listen(listen.host, listen.port); !l) return fail(l.error());
  if (auto l = s.admin->listen(admin.host, admin.port); !l) return fail(l.error());
  s.agent->start();
  s.admin->start();
  log::info("dev manager listening",
            {{"url", localURL(f.tls ? "https" : "http", listen.host, s.agent->port())},
             {"admin", localURL("http", admin.host, s.admin->port())},
             {"ca", caPath}});
  return s;
}

int failed(const Error& err) {
  log::error("dev manager failed", {{"err", err}});
  return 1;
}

}  // namespace

int runServe(std::span<const std::string> args) {
  ServeFlags f;
  FlagSet flags("korvo-dev-manager serve");
  flags.text("listen", &f.listen, "127.0.0.1:8080", "agent API listen address (port 0 picks one)");
  flags.text("data", &f.data, "", "data directory (required)");
  flags.boolean("tls", &f.tls, false, "serve HTTPS with a development CA kept in the data directory");
  flags.boolean("require-mtls", &f.requireMTLS, false,
                "issue device certificates and require them on connect and heartbeat");
  flags.text("token", &f.tokens, "dev-token", "accepted enrollment tokens, comma-separated");
  flags.duration("cert-validity", &f.certValidity, std::chrono::hours(24),
                 "validity of issued device certificates");
  flags.text("upstream-token", &f.upstreamToken, "dev-upstream",
             "bearer token accepted by GET /api/v1/clusters");
  flags.text("topology", &f.topology, "", "JSON file with the list of Cluster records to serve");
  flags.text("admin", &f.admin, "127.0.0.1:0", "admin API listen address (loopback only)");
  flags.text("tls-cert", &f.tlsCert, "", "server certificate file instead of the generated one");
  flags.text("tls-key", &f.tlsKey, "", "server key file instead of the generated one");
  std::string err;
  const auto outcome = flags.parse(args, err);
  std::fputs(err.c_str(), stderr);
  if (outcome == FlagSet::Outcome::kHelp) return 0;
  if (outcome == FlagSet::Outcome::kError) return 2;
  if (!flags.rest().empty()) {
    std::fprintf(stderr, "unexpected argument %s\n", flags.rest()[0].c_str());
    return 2;
  }
  ManagerSettings settings;
  HostPort listen, admin;
  if (auto bad = checkFlags(f, settings.tokens, listen, admin); !bad.empty()) {
    std::fprintf(stderr, "%s\n", bad.c_str());
    return 2;
  }

  // Before any other thread, so that every thread leaves the signals to it.
  const Context root = Context::background().child();
  SignalCanceller signals(root);
  log::setDefaultLogger(std::make_shared<log::Logger>());

  settings.dataDir = f.data;
  settings.requireMTLS = f.requireMTLS;
  settings.certValidity = f.certValidity;
  settings.upstreamToken = f.upstreamToken;
  if (auto made = realFiles().mkdirAll(f.data, 0700); !made) return failed(made.error());
  if (!f.topology.empty()) {
    auto topology = loadTopology(f.topology);
    if (!topology) return failed(topology.error());
    settings.topology = std::move(*topology);
  }
  std::shared_ptr<const transport::ServerTLS> tls;
  std::string caPath;
  if (f.tls) {
    auto ca = loadOrCreateCA(f.data);
    if (!ca) return failed(ca.error());
    caPath = f.data + "/ca.pem";
    Result<std::pair<std::string, std::string>> pair = std::make_pair(std::string(), std::string());
    if (f.tlsCert.empty()) {
      pair = loadOrCreateServerCertificate(f.data, *ca);
    } else {
      auto given = readPair(f.tlsCert, f.tlsKey);
      if (given && !*given) given = fail(Error("no such file " + f.tlsCert));
      if (!given) return failed(given.error().wrap("load TLS server certificate"));
      pair = **given;
    }
    if (!pair) return failed(pair.error());
    // With a client CA the server asks for a certificate and verifies one
    // that is sent, but still admits a client without one: enrollment
    // comes before the device has a certificate.
    auto server = transport::ServerTLS::fromPem(pair->first, pair->second,
                                                f.requireMTLS ? ca->certificatePem() : "");
    if (!server) return failed(server.error());
    tls = *server;
    if (f.requireMTLS) settings.ca = std::move(*ca);
  }
  auto manager = Manager::open(std::move(settings));
  if (!manager) return failed(manager.error());

  // Declared after the manager, so destroyed before it: coroutine frames
  // that a forced stop leaves behind refer to the manager as they go.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto servers = startServers(io, **manager, f, listen, admin, tls, caPath);
  if (!servers) return failed(servers.error());
  std::promise<void> ran;
  auto done = ran.get_future();
  std::jthread runner([&] {
    io.run();
    ran.set_value();
  });

  root.wait();
  asio::post(io, [&] {
    servers->agent->stop();
    servers->admin->stop();
    (*manager)->shutdown();
  });
  work.reset();
  // Connections end quickly once their sockets are closed; a peer that
  // hangs on does not hold the stop up.
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) io.stop();
  runner.join();
  log::info("dev manager stopped", {{"signal", signals.received()}});
  return 0;
}

}  // namespace korvo::devmanager
