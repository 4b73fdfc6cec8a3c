// The configuration and extension jobs against a simulated Korvo API over
// real loopback HTTP.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "agent/convergence/config_adapter.h"
#include "agent/convergence/extensions.h"
#include "agent/convergence/korvo_api.h"
#include "base/hosts.h"
#include "base/strings.h"
#include "fake-korvo/korvo_api.h"

namespace korvo::agent {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using sim::FakeKorvoAPI;

class RecordingWriter : public ControlWriter {
 public:
  Result<void> write(const Context&, const JsonFields&) override {
    return fail("plain write from a convergence job");
  }
  Result<void> writeEvent(const Context&, const JsonFields& body) override {
    events.push_back(encodeFields(body));
    return {};
  }
  // The "observation" member of the i-th event.
  json::object observation(std::size_t i) const {
    auto doc = json::parse(events.at(i)).as_object();
    EXPECT_EQ(doc["type"], "instance.observation");
    return doc["observation"].as_object();
  }
  std::vector<std::string> events;
};

// "METHOD target" and the body as sent, for comparing call sequences.
struct Call {
  std::string request;
  std::string body;  // compared as JSON; empty means no body
};

void expectCalls(const FakeKorvoAPI& korvo, const std::vector<Call>& want) {
  const auto got = korvo.calls();
  ASSERT_EQ(got.size(), want.size()) << [&] {
    std::string all;
    for (const auto& c : got) all += c.method + " " + c.target + " " + c.body + "\n";
    return all;
  }();
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].method + " " + got[i].target, want[i].request) << "call " << i;
    if (want[i].body.empty()) {
      EXPECT_EQ(got[i].body, "") << "call " << i;
    } else {
      EXPECT_EQ(json::parse(got[i].body), json::parse(want[i].body)) << "call " << i;
    }
  }
}

TEST(IsLoopbackHostTest, AcceptsOnlyLoopbackLiteralsAndLocalhost) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},       {"LocalHost", true},        {"127.0.0.1", true},
      {"127.255.3.4", true},     {"::1", true},              {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:7f00:2", true},   {"128.0.0.1", false},
      {"10.0.0.5", false},       {"::ffff:10.0.0.1", false}, {"::2", false},
      {"::", false},             {" localhost", false},      {"127.0.0.1 ", false},
      {"localhost.", false},     {"loopback.example", false}, {"127.1", false},
      {"[::1]", false},          {"", false},                {std::string("::1\0x", 5), false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(isLoopbackHost(host), want) << quote(host);
}

TEST(LoopbackURLTest, KeepsRequestsOnThisMachine) {
  for (const char* ok : {"localhost:8000", "127.0.0.1:8000", "http://[::1]:8000/base",
                         "HTTPS://LOCALHOST", "127.9.9.9"}) {
    EXPECT_TRUE(loopbackURL(ok).has_value()) << ok;
  }
  for (const char* bad : {"10.0.0.5:8000", "ftp://127.0.0.1:21", "ws://127.0.0.1:1",
                          "korvo.internal:8000", "http://", "http://[::1"}) {
    auto r = loopbackURL(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "Korvo API target must be a loopback HTTP address");
  }
}

class ConvergenceTest : public ::testing::Test {
 protected:
  FakeKorvoAPI korvo_;
  Config config_;
};

struct ChangeCase {
  std::string name;
  std::function<void(FakeKorvoAPI&)> setup;
  protocol::ConfigChange change;
  std::vector<Call> calls;
  std::string error;  // empty: success
};

TEST_F(ConvergenceTest, EveryKindReachesTheApplicationAsExpected) {
  const auto none = [](FakeKorvoAPI&) {};
  const std::vector<ChangeCase> cases = {
      {"key set", none, {"runtime.key", "set", "max_tokens", "", "4096", ""},
       {{"PUT /api/config/max_tokens", R"({"value":4096,"module":"cluster-agent"})"}}, ""},
      {"key set without value", none, {"runtime.key", "upsert", "a b", "", "", ""},
       {{"PUT /api/config/a%20b", R"({"value":null,"module":"cluster-agent"})"}}, ""},
      {"key delete", none, {"runtime.key", "delete", "theme", "", "", ""},
       {{"DELETE /api/config/theme", ""}}, ""},
      {"key reset to schema default where DELETE is refused",
       [](FakeKorvoAPI& k) {
         k.refuseConfigDelete(true);
         k.addSchemaField("other", json::value("x"));
         k.addSchemaField("theme", json::value("dark"));
       },
       {"runtime.key", "unset", "theme", "", "", ""},
       {{"DELETE /api/config/theme", ""},
        {"GET /api/config/schema", ""},
        {"PUT /api/config/theme", R"({"value":"dark","module":"cluster-agent"})"}},
       ""},
      {"key without schema default",
       [](FakeKorvoAPI& k) { k.refuseConfigDelete(true); },
       {"runtime.key", "delete", "ghost", "", "", ""},
       {{"DELETE /api/config/ghost", ""}, {"GET /api/config/schema", ""}},
       "Korvo config key ghost has no resettable schema default"},
      {"key reset refused",
       [](FakeKorvoAPI& k) { k.override("DELETE", "/api/config/theme", 500, " locked \n"); },
       {"runtime.key", "delete", "theme", "", "", ""},
       {{"DELETE /api/config/theme", ""}},
       "Korvo config reset theme returned 500: locked"},
      {"key with unknown operation", none, {"runtime.key", "merge", "k", "", "1", ""}, {},
       "config adapter does not support runtime.key/merge"},
      {"plugin config", none, {"plugin.config", "upsert", "", "plugin/web search", "", R"({"a":1})"},
       {{"PUT /api/plugins/web%20search/config", R"({"a":1})"}}, ""},
      {"plugin config named by key", none, {"plugin.config", "set", "search", "", "", ""},
       {{"PUT /api/plugins/search/config", ""}}, ""},
      {"plugin config removal", none, {"plugin.config", "delete", "search", "", "", ""}, {},
       "plugin.config only supports upsert"},
      {"plugin without name", none, {"plugin.config", "upsert", "", " plugin/ ", "", ""}, {},
       "plugin.config requires resource_uid or key"},
      {"channel update by name",
       [](FakeKorvoAPI& k) {
         k.addChannel({{"id", 3}, {"name", "backup"}});
         k.addChannel({{"id", 7}, {"name", "main"}});
       },
       {"llm.channel", "upsert", "", "channel/main", "", R"({"name":"ignored","base_url":"u"})"},
       {{"GET /api/llm/channels", ""},
        {"PUT /api/llm/channels/7", R"({"name":"main","base_url":"u"})"}},
       ""},
      {"channel created", none, {"llm.channel", "set", "", "", "", R"({"name":"fresh"})"},
       {{"GET /api/llm/channels", ""}, {"POST /api/llm/channels", R"({"name":"fresh"})"}}, ""},
      {"channel delete of a missing name", none,
       {"llm.channel", "delete", "", "channel/gone", "", ""}, {{"GET /api/llm/channels", ""}}, ""},
      {"group delete",
       [](FakeKorvoAPI& k) { k.addGroup({{"id", 12}, {"name", "ops"}}); },
       {"llm.group", "delete", "", "group/ops", "", ""},
       {{"GET /api/llm/groups", ""}, {"DELETE /api/llm/groups/12", ""}}, ""},
      {"group without name", none, {"llm.group", "upsert", "", "", "", R"({"size":1})"}, {},
       "llm.group requires a stable resource_uid such as group/name"},
      {"group with unknown operation", none, {"llm.group", "rename", "", "group/ops", "", ""},
       {{"GET /api/llm/groups", ""}}, "unsupported llm.group operation rename"},
      {"spec that is not an object", none, {"llm.channel", "upsert", "", "channel/x", "", "[1]"},
       {}, "resource spec must be a JSON object"},
      {"model created under a channel whose ID is a float",
       [](FakeKorvoAPI& k) { k.addChannel({{"id", 1e6}, {"name", "team/a"}}); },
       {"llm.model", "upsert", "", "model/team/a/m1", "",
        R"({"channel_uid":"channel/other","model_key":"zzz","ctx":8})"},
       {{"GET /api/llm/channels", ""},
        {"GET /api/llm/models?channel_id=1000000", ""},
        {"POST /api/llm/channels/1000000/models",
         R"({"model_key":"m1","upstream_model_id":"m1","ctx":8})"}},
       ""},
      {"model updated, named by its members",
       [](FakeKorvoAPI& k) {
         k.addChannel({{"id", 5}, {"name", "main"}});
         k.addModel(5, {{"id", 40}, {"model_key", "gpt"}});
       },
       {"llm.model", "set", "", "", "",
        R"({"channel_uid":"channel/main","model_key":"gpt","upstream_model_id":"up"})"},
       {{"GET /api/llm/channels", ""},
        {"GET /api/llm/models?channel_id=5", ""},
        {"PUT /api/llm/models/40", R"({"model_key":"gpt","upstream_model_id":"up"})"}},
       ""},
      {"model delete",
       [](FakeKorvoAPI& k) {
         k.addChannel({{"id", 5}, {"name", "main"}});
         k.addModel(5, {{"id", 41}, {"model_key", "m"}});
       },
       {"llm.model", "delete", "", "model/main/m", "", ""},
       {{"GET /api/llm/channels", ""},
        {"GET /api/llm/models?channel_id=5", ""},
        {"DELETE /api/llm/models/41", ""}},
       ""},
      {"model of a missing channel", none, {"llm.model", "upsert", "", "model/team/a/m1", "", ""},
       {{"GET /api/llm/channels", ""}}, "llm channel \"team/a\" does not exist"},
      {"model without channel", none, {"llm.model", "upsert", "", "model/m1", "", ""}, {},
       "llm.model requires resource_uid model/<channel-name>/<model-key>"},
      {"route switched off on delete",
       [](FakeKorvoAPI& k) {
         k.addRoute({{"purpose", "summary"}, {"enabled", true}});
         k.addRoute({{"purpose", "chat"}, {"enabled", true}, {"group_id", 2}});
       },
       {"llm.route", "delete", "", "route/chat", "", ""},
       {{"GET /api/llm/routes", ""},
        {"PUT /api/llm/routes/chat", R"({"purpose":"chat","enabled":false,"group_id":2})"}},
       ""},
      {"route delete of a missing purpose", none, {"llm.route", "unset", "chat", "", "", ""},
       {{"GET /api/llm/routes", ""}}, ""},
      {"route upsert", none, {"llm.route", "upsert", "embed", "", "", R"({"group_id":3})"},
       {{"PUT /api/llm/routes/embed", R"({"group_id":3})"}}, ""},
      {"route without purpose", none, {"llm.route", "upsert", "", "", "", ""}, {},
       "llm.route requires resource_uid route/<purpose>"},
      {"unknown kind", none, {"llm.agent", "set", "", "", "", ""}, {},
       "config adapter does not support llm.agent/set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKorvoAPI korvo;
    c.setup(korvo);
    auto done =
        applyKorvoConfigChange(Context::background(), korvo.target(), config_, c.change);
    if (c.error.empty()) {
      EXPECT_TRUE(done.has_value()) << done.error().message();
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().message(), c.error);
    }
    expectCalls(korvo, c.calls);
  }
}

TEST_F(ConvergenceTest, AnswersAreCutAtOneMebibyte) {
  std::string big = "[" + std::string(1 << 20, ' ') + "]";
  korvo_.override("GET", "/api/llm/channels", 200, big);
  korvo_.override("GET", "/big", 200, std::string((1 << 20) + 100, 'x'));

  auto raw = korvoRequest(Context::background(), korvo_.target(), config_, "GET", "/big");
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_EQ(raw->body.size(), std::size_t{1} << 20);

  // The closing bracket lies past the cut, so the list cannot decode.
  auto listed = listKorvoObjects(Context::background(), korvo_.target(), config_,
                                 "/api/llm/channels");
  EXPECT_FALSE(listed.has_value());
}

TEST_F(ConvergenceTest, RefusesTargetsAndRedirectsOffLoopback) {
  const protocol::ConfigChange set{"runtime.key", "set", "k", "", "1", ""};
  for (const char* target : {"10.0.0.5:8000", "ftp://127.0.0.1:8000"}) {
    auto r = applyKorvoConfigChange(Context::background(), target, config_, set);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Korvo API target must be a loopback HTTP address");
  }
  // localhost names the same simulator.
  const std::string port = korvo_.target().substr(korvo_.target().find(':'));
  EXPECT_TRUE(applyKorvoConfigChange(Context::background(), "LOCALHOST" + port, config_, set));
  EXPECT_EQ(korvo_.config("k"), json::value(1));

  // A redirect may stay on loopback but never leave it.
  korvo_.override("GET", "/moved", 307, "", "/api/llm/routes");
  korvo_.override("GET", "/away", 302, "", "http://10.0.0.5/api/llm/routes");
  auto moved = listKorvoObjects(Context::background(), korvo_.target(), config_, "/moved");
  EXPECT_TRUE(moved.has_value());
  auto away = listKorvoObjects(Context::background(), korvo_.target(), config_, "/away");
  ASSERT_FALSE(away.has_value());
  EXPECT_TRUE(away.error().message().ends_with(
      "Korvo API target must be a loopback HTTP address"))
      << away.error().message();
}

// Writes a configuration job through the job entry point, recording waits.
class ConfigJobTest : public ConvergenceTest {
 protected:
  void run(const protocol::DesiredConfig& desired) {
    applyDesiredConfig(Context::background(), writer_, gate_, config_, desired,
                       [this](const Context&, Duration d) -> Result<void> {
                         waits_.push_back(d);
                         return {};
                       });
  }
  protocol::DesiredConfig desired(std::int64_t generation,
                                  std::vector<protocol::ConfigChange> changes) {
    return {"inst-1", korvo_.target(), generation, std::move(changes)};
  }
  RecordingWriter writer_;
  ConvergenceGate gate_;
  std::vector<Duration> waits_;
};

TEST_F(ConfigJobTest, AppliesAGenerationOnceAndReportsIt) {
  const auto d = desired(4, {{"runtime.key", "set", "k", "", R"("v")", ""}});
  run(d);
  run(d);
  run(desired(3, {{"runtime.key", "set", "k", "", R"("old")", ""}}));
  expectCalls(korvo_, {{"PUT /api/config/k", R"({"value":"v","module":"cluster-agent"})"}});
  ASSERT_EQ(writer_.events.size(), 1u);
  EXPECT_EQ(writer_.observation(0),
            json::parse(R"({"instance_id":"inst-1","process_state":"","health_state":"",
                            "applied_config_generation":4,"config_state":"in_sync"})"));
  EXPECT_EQ(gate_.config["inst-1"], 4);

  run(desired(5, {}));
  ASSERT_EQ(writer_.events.size(), 2u);
  EXPECT_EQ(writer_.observation(1)["config_state"], "in_sync");
  EXPECT_EQ(gate_.config["inst-1"], 5);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(ConfigJobTest, RetriesAFailingChangeTenTimesThenStops) {
  korvo_.override("PUT", "/api/config/b", 500, "  boom\n");
  run(desired(2, {{"runtime.key", "set", "a", "", "1", ""},
                  {"runtime.key", "set", "b", "", "2", ""},
                  {"runtime.key", "set", "c", "", "3", ""}}));

  const auto calls = korvo_.calls();
  ASSERT_EQ(calls.size(), 11u);  // a once, b ten times, c never
  EXPECT_EQ(calls.front().target, "/api/config/a");
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].target, "/api/config/b");
  const std::vector<Duration> want = {250ms, 500ms, 1s, 2s, 2s, 2s, 2s, 2s, 2s};
  EXPECT_EQ(waits_, want);
  EXPECT_FALSE(gate_.config.contains("inst-1"));
  ASSERT_EQ(writer_.events.size(), 1u);
  EXPECT_EQ(writer_.observation(0),
            json::parse(R"({"instance_id":"inst-1","process_state":"","health_state":"",
                            "applied_config_generation":2,"config_state":"failed",
                            "last_error":"Korvo PUT /api/config/b returned 500: boom"})"));

  // The same generation is tried again from its first change.
  korvo_.clearCalls();
  run(desired(2, {{"runtime.key", "set", "a", "", "1", ""}}));
  EXPECT_EQ(korvo_.calls().size(), 1u);
  EXPECT_EQ(gate_.config["inst-1"], 2);
}

TEST_F(ConfigJobTest, ContextEndDuringAWaitEndsTheJob) {
  korvo_.override("PUT", "/api/config/b", 503, "busy");
  const Context ctx = Context::background().child();
  ctx.cancel();
  applyDesiredConfig(ctx, writer_, gate_, config_,
                     desired(1, {{"runtime.key", "set", "b", "", "2", ""}}));
  ASSERT_EQ(writer_.events.size(), 1u);
  EXPECT_EQ(writer_.observation(0)["config_state"], "failed");
  EXPECT_EQ(writer_.observation(0)["last_error"], "context canceled");
  EXPECT_LE(korvo_.calls().size(), 1u);
}

struct ExtensionCase {
  std::string name;
  protocol::ExtensionAssignment item;
  std::function<void(FakeKorvoAPI&)> setup;
  std::vector<Call> calls;
  std::string error;  // empty: "in_sync"
};

protocol::ExtensionAssignment assignment(std::string kind, std::string id, bool enabled,
                                         std::string config, std::string desired = "present") {
  protocol::ExtensionAssignment a;
  a.Kind = std::move(kind);
  a.ID = std::move(id);
  a.Enabled = enabled;
  a.Config = std::move(config);
  a.Desired = std::move(desired);
  return a;
}

TEST(ExtensionJobTest, EachAssignmentSendsItsSettingsThenItsSwitch) {
  const auto none = [](FakeKorvoAPI&) {};
  const std::vector<ExtensionCase> cases = {
      {"plugin with settings", assignment("plugin", "p1", true, R"({"depth":2})"), none,
       {{"PUT /api/plugins/p1/config", R"({"config":{"depth":2}})"},
        {"POST /api/plugins/p1/enable", "{}"}},
       ""},
      {"plugin with empty settings", assignment("plugin", "p1", true, "{}"), none,
       {{"POST /api/plugins/p1/enable", "{}"}}, ""},
      {"plugin without settings, off", assignment("plugin", "p 1", false, ""), none,
       {{"POST /api/plugins/p%201/disable", "{}"}}, ""},
      {"application with settings", assignment("application", "crm", false, R"({"x":true})"),
       none,
       {{"PUT /api/applications/crm/config", R"({"config":{"x":true}})"},
        {"POST /api/applications/crm/disable", "{}"}},
       ""},
      {"skill settings never sent", assignment("skill", "s1", false, R"({"x":1})"), none,
       {{"POST /api/skills/s1/deactivate", "{}"}}, ""},
      {"skill on", assignment("skill", "s1", true, ""), none,
       {{"POST /api/skills/s1/activate", "{}"}}, ""},
      {"removal is not a settings change", assignment("plugin", "p1", true, "", "absent"), none,
       {}, "remote uninstall for plugin/p1 requires a signed artifact rollout"},
      {"unknown kind", assignment("theme", "t1", true, ""), none, {},
       "unsupported extension kind theme"},
      {"failing settings leave the switch alone", assignment("plugin", "p1", true, R"({"a":1})"),
       [](FakeKorvoAPI& k) { k.override("PUT", "/api/plugins/p1/config", 422, " bad config "); },
       {{"PUT /api/plugins/p1/config", R"({"config":{"a":1}})"}},
       "Korvo extension request /api/plugins/p1/config returned 422: bad config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKorvoAPI korvo;
    c.setup(korvo);
    RecordingWriter writer;
    ConvergenceGate gate;
    applyDesiredExtensions(Context::background(), writer, gate, Config{},
                           {"inst-1", korvo.target(), 9, {c.item}});
    expectCalls(korvo, c.calls);
    ASSERT_EQ(writer.events.size(), 1u);
    auto obs = writer.observation(0);
    EXPECT_EQ(obs["applied_extension_generation"], 9);
    EXPECT_EQ(obs["extension_state"], json::value(c.error.empty() ? "in_sync" : "failed"));
    if (c.error.empty()) {
      EXPECT_FALSE(obs.contains("last_error"));
      EXPECT_EQ(gate.extensions["inst-1"], 9);
    } else {
      EXPECT_EQ(obs["last_error"], json::value(c.error));
      EXPECT_FALSE(gate.extensions.contains("inst-1"));
    }
    EXPECT_FALSE(obs.contains("config_state"));
  }
}

TEST(ExtensionJobTest, FirstFailureStopsTheJobAndAnAppliedGenerationIsNotRepeated) {
  FakeKorvoAPI korvo;
  RecordingWriter writer;
  ConvergenceGate gate;
  const protocol::DesiredExtensions failing{
      "inst-1", korvo.target(), 3,
      {assignment("skill", "s1", true, ""), assignment("plugin", "p1", true, "", "absent"),
       assignment("skill", "s2", true, "")}};
  applyDesiredExtensions(Context::background(), writer, gate, Config{}, failing);
  expectCalls(korvo, {{"POST /api/skills/s1/activate", "{}"}});
  EXPECT_EQ(korvo.switchState("skills/s1"), "activate");
  ASSERT_EQ(writer.events.size(), 1u);

  const protocol::DesiredExtensions good{"inst-1", korvo.target(), 3,
                                         {assignment("skill", "s2", true, "")}};
  korvo.clearCalls();
  applyDesiredExtensions(Context::background(), writer, gate, Config{}, good);
  applyDesiredExtensions(Context::background(), writer, gate, Config{}, good);
  expectCalls(korvo, {{"POST /api/skills/s2/activate", "{}"}});
  EXPECT_EQ(writer.events.size(), 2u);
  EXPECT_EQ(gate.extensions["inst-1"], 3);
}

}  // namespace
}  // namespace korvo::agent
