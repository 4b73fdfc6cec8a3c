// korvo-cluster-host run as a process: its start-up checks, its routes and
// gate, the enrollment and heartbeat relay against a scripted parent, and
// a real agent enrolling through it into korvo-dev-manager.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "identity/certificate.h"
#include "protocol/agent_state.h"
#include "support/agent_process.h"
#include "support/dev_manager.h"
#include "support/io_thread.h"
#include "support/relay_host.h"
#include "support/test_pki.h"
#include "transport/http_client.h"
#include "transport/http_server.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::RelayHost;

// A parent on loopback that answers from a script (per path) and keeps
// every request it saw.
class ScriptedParent {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  struct Seen {
    std::string method, target, body;
    std::map<std::string, std::string> headers;
  };

  explicit ScriptedParent(test::IoThread& io) {
    server_ = transport::HttpServer::create(io.executor(), [this](transport::ServerExchange& ex) {
      return handle(ex);
    });
    EXPECT_TRUE(server_->listen("127.0.0.1", 0).has_value());
    server_->start();
  }
  ~ScriptedParent() { server_->stop(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  net::Task<void> handle(transport::ServerExchange& ex) {
    Answer a;
    {
      std::lock_guard lock(mu_);
      Seen s{std::string(ex.request().method_string()), std::string(ex.request().target()),
             ex.request().body(), {}};
      for (const auto& f : ex.request()) s.headers[std::string(f.name_string())] = f.value();
      seen_.push_back(std::move(s));
      a = answers_[ex.path()];
    }
    transport::ServerResponse res(static_cast<boost::beast::http::status>(a.status),
                                  ex.request().version());
    for (const auto& [k, v] : a.headers) res.set(k, v);
    res.body() = a.body;
    co_await ex.respond(std::move(res));
  }

  std::shared_ptr<transport::HttpServer> server_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
};

struct Reply {
  int status = 0;
  std::string body;
  boost::beast::http::fields headers;
};

// Requests to the relay from the test.
class Client {
 public:
  explicit Client(std::shared_ptr<const transport::ClientTLS> tls = nullptr)
      : client_(std::move(tls), 20s, transport::refuseRedirects) {}
  Reply send(const std::string& method, const std::string& url, const std::string& body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    transport::HttpRequest req{method, url, std::move(headers), body};
    auto r = io_.run(client_.send(Context::background(), std::move(req)));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    if (!r) return {};
    return {r->status, r->body, r->headers};
  }

 private:
  test::IoThread io_;
  transport::HttpClient client_;
};

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

const std::string kAssignment =
    R"({"node":{"id":"node-1","controller_node_id":"inner-ctl"},"instance":{"id":"i-1"},)"
    R"("assignment_epoch":3,"connection_token":"tok-123","controller_node_id":"top-ctl"})";

TEST(RelayStartupTest, RefusalsEndWithTheirMessageAndStatus) {
  test::TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"--bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"--upstream", "127.0.0.1:8080"}, 2, "invalid --upstream URL\n"},
      {{"--require-upstream-mtls", "--upstream-tls-cert", "c", "--upstream-tls-key", "k"}, 2,
       "--require-upstream-mtls requires an https --upstream URL\n"},
      {{"--upstream-tls-cert", "c", "--upstream-agent-state", "s"}, 2,
       "use either static upstream TLS files or --upstream-agent-state, not both\n"},
      {{"--upstream-tls-key", "k"}, 2,
       "both --upstream-tls-cert and --upstream-tls-key are required together\n"},
      {{"--upstream", "https://127.0.0.1:1", "--require-upstream-mtls"}, 2,
       "--require-upstream-mtls requires static client TLS files or --upstream-agent-state\n"},
      {{"--upstream-tls-ca", tmp.file("missing.pem")}, 1, "configure upstream TLS: "},
      {{"--tls-cert", "c", "--tls-key", "k", "--require-device-mtls"}, 2,
       "--require-device-mtls requires --tls-cert, --tls-key, and --tls-client-ca\n"},
      {{"--tls-key", "k"}, 2, "both --tls-cert and --tls-key are required together\n"},
      {{"--tls-cert", tmp.file("c.pem"), "--tls-key", tmp.file("k.pem")}, 1,
       "configure downstream TLS: "},
      {{"-h"}, 0, "Usage of korvo-cluster-host"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--allow-non-root", "--listen", "127.0.0.1:0", "--state",
                                  tmp.file("relay.json")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = test::runProgram(test::program("korvo-cluster-host"), args);
    EXPECT_EQ(r.exitCode, c.status) << c.message << "\n" << r.err << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  if (::geteuid() == 0) {
    const auto r = test::runProgram(
        "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                             test::program("korvo-cluster-host"), "--state", tmp.file("r.json")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "korvo-cluster-host must run as root; use --allow-non-root only for local testing\n");
  }
}

// A busy or unusable listen address, of the relay or of its metrics, is
// logged as "serve" and the program ends with 0.
// A crash while a node file was replaced leaves its temporary file; the
// next start removes the old ones and keeps the node files.
TEST(RelayStartupTest, StartRemovesCrashLitter) {
  test::TempDir dir;
  const std::string nodes = dir.file("host-relay.json.d");
  ASSERT_EQ(::mkdir(nodes.c_str(), 0700), 0);
  test::writeTextFile(nodes + "/.relay-state-123", "{\"node_id\":");
  test::writeTextFile(nodes + "/.relay-state-fresh", "{");
  const timespec old[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (nodes + "/.relay-state-123").c_str(), old, 0), 0);
  RelayHost relay({"--upstream", "http://127.0.0.1:9", "--scope-cluster", "root"}, dir.path());
  ASSERT_TRUE(relay.started());
  EXPECT_NE(relay.log().find("msg=\"removed stale temporary files\" dir=" + nodes + " count=1"),
            std::string::npos)
      << relay.log();
  EXPECT_FALSE(std::filesystem::exists(nodes + "/.relay-state-123"));
  EXPECT_TRUE(std::filesystem::exists(nodes + "/.relay-state-fresh"));
}

TEST(RelayStartupTest, BusyPortEndsCleanly) {
  RelayHost first({"--upstream", "http://127.0.0.1:1/"});
  ASSERT_TRUE(first.started());
  test::TempDir tmp;
  const std::string addr = first.url().substr(std::string("http://").size());
  const std::vector<std::string> listens[] = {
      {"--listen", addr},
      {"--listen", "127.0.0.1:0", "--metrics-listen", addr},
      {"--listen", "127.0.0.1:0", "--metrics-listen", "127.0.0.1"},
  };
  for (const auto& listen : listens) {
    SCOPED_TRACE(listen.back());
    std::vector<std::string> args{"--allow-non-root", "--state", tmp.file("relay.json")};
    args.insert(args.end(), listen.begin(), listen.end());
    const auto r = test::runProgram(test::program("korvo-cluster-host"), args, {}, 20s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("level=ERROR msg=serve err="), std::string::npos) << r.out;
  }
}

TEST(RelayRoutesTest, HealthRoutingAndTopologyProxy) {
  test::IoThread io;
  ScriptedParent parent(io);
  parent.answer("/base/api/v1/clusters",
                {200, R"([{"id":"c1"}])", {{"Content-Type", "application/json"}, {"X-Up", "1"}}});
  test::TempDir tmp;
  RelayHost relay({"--upstream", parent.url() + "/base?k=v//", "--upstream-token", "up-tok",
                   "--scope-cluster", "c1", "--controller-agent-state",
                   tmp.file("controller.json")});
  ASSERT_TRUE(relay.started());
  Client client;

  // The controller agent has not enrolled yet: 503, then 200 once it has.
  auto health = client.send("GET", relay.url() + "/healthz");
  EXPECT_EQ(health.status, 503);
  test::writeTextFile(tmp.file("controller.json"), R"({"node_id":" ctl-1 "})");
  health = client.send("GET", relay.url() + "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"controller_node_id":"ctl-1","ok":true,"scope_cluster":"c1",)"
                         R"("service":"korvo-cluster-host","upstream":")" +
                             parent.url() + "/base?k=v\"}\n");
  EXPECT_EQ(client.send("HEAD", relay.url() + "/healthz").body, "");

  const auto missing = client.send("GET", relay.url() + "/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  const auto wrongMethod = client.send("POST", relay.url() + "/healthz");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(std::string(wrongMethod.headers["Allow"]), "GET, HEAD");

  // The proxy: the relay's token replaces the caller's, the query joins,
  // the client's address is appended, the parent's answer comes back.
  const auto topology = client.send("GET", relay.url() + "/api/v1/clusters?x=1", "",
                                    {{"Authorization", "Bearer mine"},
                                     {"X-Forwarded-For", "10.1.1.1"}});
  EXPECT_EQ(topology.status, 200);
  EXPECT_EQ(topology.body, R"([{"id":"c1"}])");
  EXPECT_EQ(std::string(topology.headers["X-Up"]), "1");
  const auto seen = parent.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/base/api/v1/clusters?k=v&x=1");
  EXPECT_EQ(seen[0].headers.at("Authorization"), "Bearer mine");  // path has the base prefix
  EXPECT_EQ(seen[0].headers.at("X-Forwarded-For"), "10.1.1.1, 127.0.0.1");
}

TEST(RelayRoutesTest, TopologyTokenAndUnreachableParent) {
  test::IoThread io;
  auto parent = std::make_unique<ScriptedParent>(io);
  parent->answer("/api/v1/clusters", {200, "[]", {}});
  RelayHost relay({"--upstream", parent->url(), "--upstream-token", "up-tok"});
  ASSERT_TRUE(relay.started());
  Client client;
  EXPECT_EQ(client.send("GET", relay.url() + "/api/v1/clusters", "",
                        {{"Authorization", "Bearer mine"}})
                .status,
            200);
  EXPECT_EQ(parent->seen().at(0).headers.at("Authorization"), "Bearer up-tok");
  // A redirect of the parent's comes down as it came.
  parent->answer("/api/v1/clusters", {302, "moved\n", {{"Location", "/elsewhere"}}});
  const auto moved = client.send("GET", relay.url() + "/api/v1/clusters");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.body, "moved\n");
  EXPECT_EQ(moved.headers[boost::beast::http::field::location], "/elsewhere");
  // A body the relay could not read whole is not passed on cut short.
  const std::size_t seenBefore = parent->seen().size();
  const auto huge = client.send("GET", relay.url() + "/api/v1/clusters", std::string(2 << 20, 'b'));
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(parent->seen().size(), seenBefore);
  parent.reset();
  const auto down = client.send("GET", relay.url() + "/api/v1/clusters");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "parent Cluster Host unavailable\n");
  // The request's log line follows its answer.
  EXPECT_TRUE(relay.process().waitForOutput("level=ERROR msg=\"relay request\" method=GET"))
      << relay.log();
}

// The topology answer reaches the client piece by piece: the parent holds
// back the end of its answer until the client has seen the beginning.
TEST(RelayRoutesTest, TopologyAnswerIsStreamed) {
  test::IoThread io;
  std::atomic<bool> sawBeginning{false}, early{false};
  auto parent = transport::HttpServer::create(
      io.executor(), [&](transport::ServerExchange& ex) -> net::Task<void> {
        transport::ServerResponse head(boost::beast::http::status::ok, ex.request().version());
        head.set("Content-Type", "application/json");
        (void)co_await ex.beginStream(std::move(head));
        (void)co_await ex.writeStream("[{\"id\":\"a\"}");
        for (int i = 0; i < 200 && !sawBeginning; ++i) {
          boost::asio::steady_timer pause(io.executor(), 25ms);
          co_await pause.async_wait(net::kNoThrow);
        }
        early = sawBeginning.load();
        (void)co_await ex.writeStream("]");
        (void)co_await ex.endStream();
      });
  ASSERT_TRUE(parent->listen("127.0.0.1", 0).has_value());
  parent->start();
  RelayHost relay({"--upstream", "http://127.0.0.1:" + std::to_string(parent->port())});
  ASSERT_TRUE(relay.started());

  std::string body;
  transport::BodySink sink;
  sink.onHeader = [](const transport::HttpResponse&) -> net::Task<Result<void>> {
    co_return Result<void>{};
  };
  sink.onData = [&](std::string_view data) -> net::Task<Result<void>> {
    body += data;
    sawBeginning = true;
    co_return Result<void>{};
  };
  transport::HttpClient client(nullptr, 20s, transport::refuseRedirects);
  transport::HttpRequest req{"GET", relay.url() + "/api/v1/clusters", {}, ""};
  auto r = io.run(client.send(Context::background(), std::move(req), 0, &sink));
  parent->stop();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body, "[{\"id\":\"a\"}]");
  EXPECT_TRUE(early);
}

TEST(RelayEnrollTest, AnswersAndWhatIsStored) {
  test::IoThread io;
  ScriptedParent parent(io);
  parent.answer("/api/v1/clusters", {200, R"([{"id":"root","path":"/r"},{"id":"in","path":"/r/in"},)"
                                          R"({"id":"out","path":"/o"}])", {}});
  RelayHost relay({"--upstream", parent.url(), "--scope-cluster", "root"});
  ASSERT_TRUE(relay.started());
  Client client;
  const auto enroll = [&](const std::string& body) {
    return client.send("POST", relay.url() + "/api/v1/agent/enroll", body,
                       {{"Content-Type", "application/json"}, {"Authorization", "Bearer x"}});
  };
  struct Case {
    std::string name;
    std::string body;
    ScriptedParent::Answer answer;
    int status;
    std::string reply;
  };
  const std::string big((1u << 20) + 1, ' ');
  const Case cases[] = {
      {"over 1 MiB", R"({"cluster_id":"root"})" + big, {}, 400, "invalid enrollment request\n"},
      {"cluster as number", R"({"cluster_id":7})", {}, 400, "cluster_id is required\n"},
      {"no cluster", R"([])", {}, 400, "cluster_id is required\n"},
      {"outside", R"({"cluster_id":"out"})", {}, 403,
       "requested cluster is outside this Cluster Host subtree\n"},
      {"parent refuses", R"({"cluster_id":"in"})", {409, "conflict\n", {{"X-Why", "dup"}}}, 409,
       "conflict\n"},
      {"epoch 0", R"({"cluster_id":"in"})",
       {200, R"({"node":{"id":"n"},"assignment_epoch":0,"connection_token":"t"})", {}}, 502,
       "parent returned an invalid enrollment assignment\n"},
      {"accepted", R"({"cluster_id":"in"})", {200, kAssignment, {{"X-Up", "1"}}}, 200,
       kAssignment},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parent.answer("/api/v1/agent/enroll", c.answer);
    const auto r = enroll(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // Only the accepted enrollment is stored, with the top-level controller.
  const std::string file = relay.stateDir() + "/host-relay.json.d/node-1.json";
  const std::string text = readFile(file).value_or("");
  EXPECT_NE(text.find(R"("connection_token":"tok-123","assignment_epoch":3,)"
                      R"("controller_node_id":"top-ctl")"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::filesystem::directory_iterator(relay.stateDir() + "/host-relay.json.d") ==
                std::filesystem::directory_iterator(),
            false);
  EXPECT_EQ(modeOf(file), 0600u);
  // What the parent got: the body as sent, no Authorization of the agent's.
  const auto seen = parent.seen();
  const auto& last = seen.back();
  EXPECT_EQ(last.body, R"({"cluster_id":"in"})");
  EXPECT_EQ(last.headers.count("Authorization"), 0u);
  EXPECT_EQ(last.headers.count("X-Korvo-Controller-Node-ID"), 0u);
  std::size_t topologyReads = 0;
  for (const auto& s : seen) topologyReads += s.target == "/api/v1/clusters";
  EXPECT_EQ(topologyReads, 1u);

  // Heartbeats: the node's token, bare or as a bearer; the parent's answer.
  parent.answer("/api/v1/agent/heartbeat", {202, R"({"ok":true})", {}});
  const std::string beat = R"({"node_id":"node-1"})";
  const auto hb = [&](const std::string& auth, const std::string& body) {
    return client.send("POST", relay.url() + "/api/v1/agent/heartbeat", body,
                       {{"Authorization", auth}});
  };
  EXPECT_EQ(hb("Bearer tok-123", beat).status, 202);
  EXPECT_EQ(hb("tok-123", beat).status, 202);
  EXPECT_EQ(parent.seen().back().headers.at("X-Korvo-Controller-Node-ID"), "top-ctl");
  EXPECT_EQ(parent.seen().back().headers.at("X-Node-ID"), "node-1");
  for (const auto& [auth, body] : std::vector<std::pair<std::string, std::string>>{
           {"bearer tok-123", beat},
           {"Bearer tok-124", beat},
           {"Bearer tok-123", R"({"node_id":"node-2"})"},
           {"Bearer tok-123", "[]"}}) {
    const auto r = hb(auth, body);
    EXPECT_EQ(r.status, 401) << auth << " " << body;
    EXPECT_EQ(r.body, "invalid node credential\n");
  }
}

// A real agent enrolls through the relay into the Manager simulator; the
// node's heartbeats are relayed with its credential, survive a restart of
// the relay, and are answered locally while the parent is away.
TEST(RelayAgentTest, AgentEnrollsThroughTheRelay) {
  auto manager = std::make_unique<test::DevManager>();
  ASSERT_TRUE(manager->started());
  test::TempDir relayDir;
  const std::vector<std::string> args{"--upstream", manager->url() + "/", "--scope-cluster",
                                      "shanghai-lab"};
  auto relay = std::make_unique<RelayHost>(args, relayDir.path());
  ASSERT_TRUE(relay->started());
  test::AgentProcess agent(test::AgentOptions{relay->url(), "", {"--heartbeat", "1s"}});
  ASSERT_TRUE(agent.waitForLog("msg=\"agent enrolled\"")) << agent.log() << relay->log();
  const auto state = protocol::decodeAgentState(readFile(agent.statePath()).value_or(""));
  ASSERT_TRUE(state.has_value());
  const std::string file = relayDir.file("host-relay.json.d/" + state->NodeID + ".json");
  const std::string text = readFile(file).value_or("");
  EXPECT_NE(text.find(R"("connection_token":")" + state->ConnectionToken + "\""),
            std::string::npos)
      << text;
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(relayDir.file("host-relay.json.d")), 0700u);
  // The control session's request line comes at its end, its duration the
  // session's.
  const std::string connectLine = "msg=\"downstream request\" method=GET path=/api/v1/agent/connect";
  ASSERT_TRUE(agent.waitForLog("msg=\"agent connected\"")) << agent.log();
  EXPECT_EQ(relay->log().find(connectLine), std::string::npos) << relay->log();
  agent.stop();
  EXPECT_TRUE(relay->process().waitForOutput(connectLine)) << relay->log();

  Client client;
  const std::string beat = R"({"node_id":")" + state->NodeID + R"("})";
  const auto heartbeat = [&] {
    return client.send("POST", relay->url() + "/api/v1/agent/heartbeat", beat,
                       {{"Authorization", "Bearer " + state->ConnectionToken}});
  };
  EXPECT_EQ(heartbeat().status, 200);
  auto nodes = manager->nodes();
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_NE(nodes->front().lastHeartbeat, "0001-01-01T00:00:00Z");

  relay.reset();
  relay = std::make_unique<RelayHost>(args, relayDir.path());
  ASSERT_TRUE(relay->started());
  EXPECT_EQ(heartbeat().status, 200);

  manager.reset();
  const auto offline = heartbeat();
  EXPECT_EQ(offline.status, 200);
  EXPECT_EQ(offline.body, "{\"offline\":true,\"ok\":true}\n");
}

// With device mTLS, only the health check and enrollment pass without a
// verified client certificate, and a refused request leaves no log line.
// Only a verified controller certificate may name another controller.
TEST(RelayGateTest, DeviceMTLSAndControllerOwner) {
  test::TestPKI pki;
  test::TempDir tmp;
  const auto server = pki.server();
  test::writeTextFile(tmp.file("ca.pem"), pki.caPem());
  test::writeTextFile(tmp.file("server.pem"), server.certificatePem);
  test::writeTextFile(tmp.file("server.key"), server.privateKeyPem, 0600);
  test::writeTextFile(tmp.file("controller.json"), R"({"node_id":"ctl-local"})");
  test::IoThread io;
  ScriptedParent parent(io);
  parent.answer("/api/v1/agent/enroll", {200, kAssignment, {}});
  RelayHost relay({"--upstream", parent.url(), "--scope-cluster", "root", "--tls-cert",
                   tmp.file("server.pem"), "--tls-key", tmp.file("server.key"), "--tls-client-ca",
                   tmp.file("ca.pem"), "--require-device-mtls", "--controller-agent-state",
                   tmp.file("controller.json")});
  ASSERT_TRUE(relay.started());

  const auto clientWith = [&](const std::string& ou) {
    transport::ClientCertificateLoader loader;
    if (!ou.empty()) {
      const auto cert = pki.issue("device-" + ou, {ou});
      loader = [cert]() -> Result<std::optional<identity::DeviceCertificate>> {
        auto pair = identity::X509KeyPair(cert.certificatePem, cert.privateKeyPem);
        if (!pair) return fail(pair.error());
        return std::optional(std::move(*pair));
      };
    }
    auto tls = transport::ClientTLS::create(tmp.file("ca.pem"), "", loader);
    EXPECT_TRUE(tls.has_value());
    return std::make_unique<Client>(*tls);
  };
  auto anonymous = clientWith("");
  EXPECT_EQ(anonymous->send("GET", relay.url() + "/healthz").status, 200);
  const auto refused = anonymous->send("POST", relay.url() + "/api/v1/agent/heartbeat", "{}");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body,
            "{\"error\":\"a verified mTLS device certificate is required\"}\n");
  EXPECT_EQ(relay.log().find("path=/api/v1/agent/heartbeat"), std::string::npos);
  auto node = clientWith("node");
  EXPECT_EQ(node->send("POST", relay.url() + "/api/v1/agent/heartbeat", "{}").status, 401);
  // The request line is logged once the answer is out.
  EXPECT_TRUE(relay.process().waitForOutput("path=/api/v1/agent/heartbeat"));

  const std::string body = R"({"cluster_id":"root"})";
  const std::vector<std::pair<std::string, std::string>> naming{
      {"X-Korvo-Controller-Node-ID", " ctl-x "}};
  EXPECT_EQ(anonymous->send("POST", relay.url() + "/api/v1/agent/enroll", body, naming).status,
            200);
  EXPECT_EQ(parent.seen().back().headers.at("X-Korvo-Controller-Node-ID"), "ctl-local");
  EXPECT_EQ(node->send("POST", relay.url() + "/api/v1/agent/enroll", body, naming).status, 200);
  EXPECT_EQ(parent.seen().back().headers.at("X-Korvo-Controller-Node-ID"), "ctl-local");
  auto controller = clientWith("controller");
  EXPECT_EQ(
      controller->send("POST", relay.url() + "/api/v1/agent/enroll", body, naming).status, 200);
  EXPECT_EQ(parent.seen().back().headers.at("X-Korvo-Controller-Node-ID"), "ctl-x");
}

// TLS with device certificates on both sides: the relay shows its parent
// the certificate the controller agent beside it was issued, and admits
// downstream traffic other than enrollment only with a verified device
// certificate. A node agent enrolls through it over TLS, then relays a
// heartbeat with the certificate it was issued.
TEST(RelayAgentTest, MutualTLSOnBothSides) {
  test::DevManager manager(test::DevManagerOptions{.tls = true, .requireMtls = true});
  ASSERT_TRUE(manager.started());
  test::AgentProcess controller(test::AgentOptions{
      manager.url(), "", {"--role", "controller", "--tls-ca", manager.ca(), "--require-mtls"}});
  ASSERT_TRUE(controller.waitForLog("msg=\"agent enrolled\"")) << controller.log();

  test::TestPKI pki;
  test::TempDir tmp;
  const auto server = pki.server();
  test::writeTextFile(tmp.file("relay-ca.pem"), pki.caPem());
  test::writeTextFile(tmp.file("server.pem"), server.certificatePem);
  test::writeTextFile(tmp.file("server.key"), server.privateKeyPem, 0600);
  RelayHost relay({"--upstream", manager.url(), "--scope-cluster", "shanghai-lab",
                   "--upstream-tls-ca", manager.ca(), "--upstream-agent-state",
                   controller.statePath(), "--require-upstream-mtls", "--controller-agent-state",
                   controller.statePath(), "--tls-cert", tmp.file("server.pem"), "--tls-key",
                   tmp.file("server.key"), "--tls-client-ca", manager.ca(),
                   "--require-device-mtls"});
  ASSERT_TRUE(relay.started());

  test::AgentProcess node(test::AgentOptions{
      relay.url(), "", {"--tls-ca", tmp.file("relay-ca.pem"), "--require-mtls"}});
  ASSERT_TRUE(node.waitForLog("msg=\"agent enrolled\"")) << node.log() << relay.log();
  node.stop();
  const auto state = protocol::decodeAgentState(readFile(node.statePath()).value_or(""));
  ASSERT_TRUE(state.has_value());
  ASSERT_FALSE(state->DeviceCertificate.empty());
  const auto controllerState =
      protocol::decodeAgentState(readFile(controller.statePath()).value_or(""));
  ASSERT_TRUE(controllerState.has_value());
  auto nodes = manager.nodes();
  ASSERT_TRUE(nodes.has_value());
  for (const auto& n : *nodes) {
    if (n.nodeID == state->NodeID) {
      EXPECT_EQ(n.controllerNodeID, controllerState->NodeID);
    }
  }

  auto tls = transport::ClientTLS::create(
      tmp.file("relay-ca.pem"), "",
      [cert = state->DeviceCertificate,
       key = state->DevicePrivateKey]() -> Result<std::optional<identity::DeviceCertificate>> {
        auto pair = identity::DeviceTLSCertificate(cert, key);
        if (!pair) return fail(pair.error());
        return std::optional(std::move(*pair));
      });
  ASSERT_TRUE(tls.has_value());
  Client client(*tls);
  const auto beat =
      client.send("POST", relay.url() + "/api/v1/agent/heartbeat",
                  R"({"node_id":")" + state->NodeID + R"("})",
                  {{"Authorization", "Bearer " + state->ConnectionToken}});
  EXPECT_EQ(beat.status, 200) << beat.body;
}

// The metrics listener, on an address of its own: an agent enrolled and
// bridged through the relay shows in a scrape, and nothing but /metrics is
// served there.
TEST(RelayMetricsListenerTest, ScrapeShowsAnAgentBridgedThroughTheRelay) {
  test::DevManager manager;
  ASSERT_TRUE(manager.started());
  RelayHost relay({"--upstream", manager.url(), "--scope-cluster", "shanghai-lab",
                   "--metrics-listen", "127.0.0.1:0"});
  ASSERT_TRUE(relay.started());
  const std::string marker = "msg=\"metrics listening\"";
  ASSERT_TRUE(relay.process().waitForOutput(marker)) << relay.log();
  const std::string bound = test::logAttr(test::logLine(relay.log(), marker), "bound");
  ASSERT_FALSE(bound.empty()) << relay.log();
  const std::string metricsURL = "http://" + bound;

  test::AgentProcess agent(test::AgentOptions{relay.url()});
  ASSERT_TRUE(agent.waitForLog("msg=\"agent connected\"")) << agent.log() << relay.log();
  const auto state = protocol::decodeAgentState(readFile(agent.statePath()).value_or(""));
  ASSERT_TRUE(state.has_value());
  const auto connected = manager.waitForNode(
      state->NodeID, [](const test::DevNode& n) { return n.connected; }, 15s);
  ASSERT_TRUE(connected.has_value()) << relay.log();

  // The relay counts the parent connection once its dial has returned,
  // which may be a moment after the Manager saw it.
  Client client;
  const std::vector<std::string> want{R"(korvo_relay_enrollments_total{status="200"} 1)",
                                      "korvo_relay_bridged_sessions 1",
                                      "korvo_relay_parent_connections 1"};
  Reply scrape;
  const bool counted = test::DevManager::waitFor(
      [&] {
        scrape = client.send("GET", metricsURL + "/metrics");
        for (const std::string& line : want) {
          if (("\n" + scrape.body).find("\n" + line + "\n") == std::string::npos) return false;
        }
        return true;
      },
      15s);
  EXPECT_TRUE(counted) << scrape.body;
  EXPECT_EQ(scrape.status, 200);
  EXPECT_EQ(std::string(scrape.headers["Content-Type"]),
            "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(client.send("GET", metricsURL + "/other").status, 404);
  EXPECT_EQ(client.send("POST", metricsURL + "/metrics").status, 405);
}

}  // namespace
}  // namespace korvo
