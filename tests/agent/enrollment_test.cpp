#include "agent/control/enrollment.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "base/json_reader.h"
#include "identity/claims.h"
#include "support/io_thread.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "transport/http_server.h"

namespace korvo::agent {
namespace {

using namespace std::chrono_literals;

Config baseConfig() {
  Config c;
  c.ClusterID = "shanghai-lab";
  c.Role = "node";
  c.Hostname = "host-1";
  c.EnrollmentToken = "tok-1";
  c.KorvoAPI = "127.0.0.1:8000";
  c.ControllerCapacity = 10000;
  c.Heartbeat = 15s;
  return c;
}

TEST(ControlEndpointsTest, BootstrapAndControllerLists) {
  Config c = baseConfig();
  c.Manager = "  http://manager:8080//  ";
  c.TLSServerName = " manager.test ";
  EXPECT_EQ(bootstrapControlEndpoint(c), (ControlEndpoint{"", "http://manager:8080", "manager.test"}));

  AgentState s;
  s.ControllerNodeID = "ctl-b";
  s.ControllerEndpoints = {{"ctl-a", "https://a:8090/", "a.test", 1, 0},
                           {"ctl-b", "https://b:8090", "", 1, 0},
                           {"ctl-a2", "https://a:8090", "", 1, 0},
                           {"ctl-c", "   ", "", 1, 0}};
  const std::vector<ControlEndpoint> want{{"ctl-b", "https://b:8090", ""},
                                          {"ctl-a", "https://a:8090", "a.test"}};
  EXPECT_EQ(controllerControlEndpoints(c, s), want);
  auto enroll = enrollmentControlEndpoints(c, s);
  ASSERT_EQ(enroll.size(), 3u);
  EXPECT_EQ(enroll.back(), bootstrapControlEndpoint(c));

  // The Manager already in the list is not appended twice.
  s.ControllerEndpoints.push_back({"mgr", "http://manager:8080/", "", 1, 0});
  EXPECT_EQ(enrollmentControlEndpoints(c, s).size(), 3u);

  // A controller never uses controller endpoints.
  c.Role = "controller";
  EXPECT_EQ(controllerControlEndpoints(c, s), std::vector<ControlEndpoint>{bootstrapControlEndpoint(c)});
}

// An enrollment endpoint on loopback that answers from a script and keeps
// every request it saw.
class EnrollServer {
 public:
  struct Answer {
    int status;
    std::string body;
  };
  struct Seen {
    std::string target;
    std::string contentType;
    std::string body;
  };

  explicit EnrollServer(test::IoThread& io) {
    server_ = transport::HttpServer::create(io.executor(), [this](transport::ServerExchange& ex) {
      return handle(ex);
    });
    EXPECT_TRUE(server_->listen("127.0.0.1", 0).has_value());
    server_->start();
  }
  ~EnrollServer() { server_->stop(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  void script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    answers_.assign(answers.begin(), answers.end());
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  net::Task<void> handle(transport::ServerExchange& ex) {
    Answer a{200, R"({"node":{"id":"node-1"},"instance":{"id":"inst-1"},"assignment_epoch":3,)"
                  R"("websocket_path":"/ws","connection_token":"ctok","controller_node_id":"ctl-1"})"};
    {
      std::lock_guard lock(mu_);
      seen_.push_back({std::string(ex.request().target()),
                       std::string(ex.request()["Content-Type"]), ex.request().body()});
      if (!answers_.empty()) {
        a = answers_.front();
        answers_.pop_front();
      }
    }
    co_await ex.reply(a.status, a.body, "application/json");
  }

  std::shared_ptr<transport::HttpServer> server_;
  std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<Seen> seen_;
};

class EnrollmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = *ensureDeviceIdentity(AgentState{});
    config_ = baseConfig();
    config_.Manager = " " + server_.url() + "/ ";
  }

  Result<AgentState> enrollOnce(const AgentState& state) {
    return io_.run(enrollAt(Context::background(), bootstrapControlEndpoint(config_), config_,
                            state, realClock()));
  }

  // The claims inside a request body, checked against its signature.
  identity::EnrollmentClaims claimsOf(const std::string& body) {
    auto doc = parseJson(body);
    EXPECT_TRUE(doc.has_value());
    auto claims = identity::decodeClaims(JsonNode{&*doc, body});
    EXPECT_TRUE(claims.has_value());
    const auto& o = doc->as_object();
    EXPECT_EQ(o.at("token").as_string(), config_.EnrollmentToken);
    auto ok = identity::Verify(std::string(o.at("device_public_key").as_string()), *claims,
                               std::string(o.at("enrollment_signature").as_string()));
    EXPECT_TRUE(ok.has_value() && *ok) << body;
    return *claims;
  }

  test::IoThread io_;
  EnrollServer server_{io_};
  Config config_;
  AgentState state_;
};

TEST_F(EnrollmentTest, SignedRequestToTrimmedURLAndNewState) {
  AgentState old = state_;
  old.DeviceCertificate = "stale certificate";
  old.DeviceCertificateExpiresAt = Time::now();
  auto next = enrollOnce(old);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v1/agent/enroll");
  EXPECT_EQ(seen[0].contentType, "application/json");
  // The body starts with the three request members, then the claims.
  EXPECT_EQ(seen[0].body.rfind("{\"token\":\"tok-1\",\"device_public_key\":", 0), 0u);
  const auto claims = claimsOf(seen[0].body);
  EXPECT_EQ(claims.DeviceIdentity, state_.DeviceIdentity);
  EXPECT_EQ(claims.ClusterID, "shanghai-lab");
  EXPECT_EQ(claims.Hostname, "host-1");
  EXPECT_EQ(claims.Role, "node");
  EXPECT_EQ(claims.OS, "linux");
  EXPECT_EQ(claims.Arch, "amd64");
  EXPECT_EQ(claims.AgentVersion, "0.7.2");
  EXPECT_EQ(claims.ControllerCapacity, 0);
  EXPECT_TRUE(claims.ExternalReferences.empty());
  EXPECT_EQ(claims.Labels, (std::map<std::string, std::string>{
                               {"korvo.cluster/capability.root-shell", "v1"},
                               {"korvo.cluster/capability.snapshot-artifact-restore", "v1"},
                               {"managed_by", "korvo-agent"}}));
  EXPECT_EQ(claims.Nonce.size(), 43u);

  EXPECT_EQ(next->NodeID, "node-1");
  EXPECT_EQ(next->InstanceID, "inst-1");
  EXPECT_EQ(next->ConnectionToken, "ctok");
  EXPECT_EQ(next->AssignmentEpoch, 3);
  EXPECT_EQ(next->ControllerNodeID, "ctl-1");
  EXPECT_EQ(next->Manager, config_.Manager);  // as given, blanks and all
  EXPECT_EQ(next->DeviceIdentity, state_.DeviceIdentity);
  EXPECT_EQ(next->DevicePrivateKey, state_.DevicePrivateKey);
  // An answer without a certificate clears the stored one.
  EXPECT_EQ(next->DeviceCertificate, "");
  EXPECT_TRUE(next->DeviceCertificateExpiresAt.isZero());
}

TEST_F(EnrollmentTest, DeploymentReferenceAndControllerClaims) {
  config_.DeploymentID = "dep-7";
  ASSERT_TRUE(enrollOnce(state_).has_value());
  config_.Role = "controller";
  config_.ControllerEndpoint = " https://ctrl.example.test:8090/ ";
  config_.ControllerTLSServerName = " ctrl.example.test ";
  config_.DockerProvisioner = true;
  ASSERT_TRUE(enrollOnce(state_).has_value());
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  const auto node = claimsOf(seen[0].body);
  const auto controller = claimsOf(seen[1].body);
  EXPECT_EQ(node.ExternalReferences,
            (std::map<std::string, std::string>{{"korvo_cluster_deployment_id", "dep-7"}}));
  EXPECT_EQ(controller.ExternalReferences,
            (std::map<std::string, std::string>{{"korvo_cluster_controller_deployment_id", "dep-7"}}));
  EXPECT_EQ(controller.ControllerEndpoint, "https://ctrl.example.test:8090");
  EXPECT_EQ(controller.ControllerServerName, "ctrl.example.test");
  EXPECT_EQ(controller.ControllerCapacity, 10000);
  EXPECT_EQ(controller.Labels.at("korvo.cluster/provisioner"), "docker");
}

TEST_F(EnrollmentTest, RefusalsAndBadAnswers) {
  server_.script({{409, "conflict\n"}, {200, R"({"node":{"id":7}})"}});
  EXPECT_EQ(enrollOnce(state_).error().message(), "enroll status 409: conflict");
  EXPECT_FALSE(enrollOnce(state_).has_value());

  config_.RequireMTLS = true;
  EXPECT_EQ(enrollOnce(state_).error().message(), "--require-mtls requires an https Manager URL");
}

TEST_F(EnrollmentTest, CertificateExpiryReadFromTheCertificate) {
  test::TestPKI pki;
  const auto issued = pki.issue(state_.DeviceIdentity, {"node"}, {}, {}, 30h);
  std::string answer = R"({"node":{"id":"n"},"instance":{"id":"i"},"connection_token":"t",)"
                       R"("device_certificate":)" + jsonString(issued.certificatePem) + "}";
  server_.script({{200, answer}});
  auto next = enrollOnce(state_);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->DeviceCertificate, issued.certificatePem);
  const Duration left = next->DeviceCertificateExpiresAt.sub(Time::now());
  EXPECT_GT(left, 29h);
  EXPECT_LT(left, 31h);
}

TEST_F(EnrollmentTest, RetriesWithDoublingDelaysAcrossEndpoints) {
  EnrollServer second(io_);
  second.script({{503, "busy"}, {503, "busy"}, {503, "busy"}});
  server_.script({{500, "down"}, {500, "down"}, {500, "down"}});
  // Two controllers: the assigned one first, then the Manager at the end.
  state_.ControllerNodeID = "ctl-2";
  state_.ControllerEndpoints = {{"ctl-2", second.url(), "", 1, 0}};
  std::vector<Duration> waits;
  Clock clock = realClock();
  clock.sleep = [&waits](const Context&, Duration d) -> net::Task<Result<void>> {
    waits.push_back(d);
    co_return Result<void>{};
  };
  auto next = io_.run(enrollWithRetry(Context::background(), config_, state_, clock));
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 30s}));
  // Turns alternate: three refusals from each, then the controller answers.
  EXPECT_EQ(second.seen().size(), 4u);
  EXPECT_EQ(server_.seen().size(), 3u);

  // Cancellation ends the loop with the context's error.
  server_.script({{500, "down"}});
  const Context ctx = Context::background().child();
  clock.sleep = [](const Context& c, Duration) -> net::Task<Result<void>> {
    c.cancel();
    co_return fail(*c.err());
  };
  AgentState manager = state_;
  manager.ControllerEndpoints.clear();
  auto cancelled = io_.run(enrollWithRetry(ctx, config_, manager, clock));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "context canceled");
}

}  // namespace
}  // namespace korvo::agent
