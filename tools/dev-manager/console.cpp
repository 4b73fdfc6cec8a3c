// The operator console: the fleet as a table, a node's events, and
// commands sent from the command line.
#include <algorithm>
#include <boost/json/value.hpp>
#include <cstdio>
#include <thread>

#include "admin_client.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "commands.h"

namespace korvo::devmanager {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 250ms;

std::string textOf(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The node's messages as the admin API lists them, or nothing after
// printing why.
std::optional<boost::json::array> messages(const Call& call, const std::string& node) {
  auto body = exchange("GET", call.admin + nodePath(node, "messages"), "");
  if (!body) return std::nullopt;
  auto doc = parseJson(*body);
  if (!doc || !doc->is_array()) {
    std::fprintf(stderr, "unexpected answer: %s\n", body->c_str());
    return std::nullopt;
  }
  return std::move(doc->get_array());
}

// The raw text of each message, and its decoded form when it is an object.
struct Received {
  std::string raw;
  boost::json::object message;
};

std::vector<Received> decode(const boost::json::array& list) {
  std::vector<Received> out;
  for (const auto& m : list) {
    if (!m.is_object()) continue;
    Received r{textOf(m.get_object(), "raw"), {}};
    if (auto doc = parseJson(r.raw); doc && doc->is_object()) r.message = doc->get_object();
    out.push_back(std::move(r));
  }
  return out;
}

// Waits for the command's durable result and prints it; 0 when it
// succeeded.
int awaitResult(const Call& call, const std::string& node, const std::string& id, Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto list = messages(call, node);
    if (!list) return 1;
    for (const Received& r : decode(*list)) {
      if (textOf(r.message, "type") != "command.result" || textOf(r.message, "command_id") != id) {
        continue;
      }
      const std::string status = textOf(r.message, "status");
      std::printf("%s: %s\n%s\n", id.c_str(), status.c_str(), textOf(r.message, "result").c_str());
      return status == "succeeded" ? 0 : 1;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  std::fprintf(stderr, "no result for %s yet\n", id.c_str());
  return 1;
}

}  // namespace

int runSend(std::span<const std::string> args) {
  Call call;
  std::string file, id;
  bool wait = false;
  Duration waitLimit{};
  const int rc = parseCall("send", args, {"NODE", "[ACTION]", "[PAYLOAD]"}, call, [&](FlagSet& f) {
    f.text("message", &file, "", "send this file's JSON message as it is instead of a command");
    f.text("id", &id, "", "the command's ID (default: a new UUID)");
    f.boolean("wait", &wait, false, "wait for the command's result and print it");
    f.duration("wait-timeout", &waitLimit, std::chrono::minutes(2), "how long --wait waits");
  });
  if (rc >= 0) return rc;
  const std::string& node = call.operands[0];
  if (file.empty() == (call.operands.size() == 1)) {
    std::fprintf(stderr,
                 "usage: korvo-dev-manager send --admin URL [--wait] NODE ACTION [PAYLOAD]\n"
                 "       korvo-dev-manager send --admin URL --message FILE.json NODE\n");
    return 2;
  }
  std::string message;
  if (!file.empty()) {
    auto text = readFile(file);
    if (!text) {
      std::fprintf(stderr, "%s\n", text.error().what());
      return 1;
    }
    message = std::move(*text);
  } else {
    const std::string payload = call.operands.size() > 2 ? call.operands[2] : "{}";
    if (auto doc = parseJson(payload); !doc || !doc->is_object()) {
      std::fprintf(stderr, "the payload must be a JSON object: %s\n", payload.c_str());
      return 2;
    }
    if (id.empty()) {
      auto uuid = newUUID();
      if (!uuid) {
        std::fprintf(stderr, "%s\n", uuid.error().what());
        return 1;
      }
      id = std::move(*uuid);
    }
    JsonWriter w;
    w.beginObject().member("type", "command").key("command").beginObject();
    w.member("id", id).member("node_id", node).member("action", call.operands[1]);
    std::string compact;
    appendCompactJson(compact, payload);
    w.key("payload").raw(compact).endObject().endObject();
    message = w.take();
  }
  if (!exchange("POST", call.admin + nodePath(node, "send"), message)) return 1;
  if (file.empty()) std::printf("sent %s %s\n", call.operands[1].c_str(), id.c_str());
  std::fflush(stdout);
  return wait && file.empty() ? awaitResult(call, node, id, waitLimit) : 0;
}

int runEvents(std::span<const std::string> args) {
  Call call;
  bool follow = false;
  const int rc = parseCall("events", args, {"NODE"}, call, [&](FlagSet& f) {
    f.boolean("follow", &follow, false, "keep printing new messages as they arrive");
  });
  if (rc >= 0) return rc;
  std::size_t printed = 0;
  for (;;) {
    auto list = messages(call, call.operands[0]);
    if (!list) return 1;
    const auto all = decode(*list);
    for (; printed < all.size(); ++printed) std::printf("%s\n", all[printed].raw.c_str());
    std::fflush(stdout);
    if (!follow) return 0;
    std::this_thread::sleep_for(kPollInterval);
  }
}

int runNodes(std::span<const std::string> args) {
  Call call;
  bool json = false;
  const int rc = parseCall("nodes", args, {}, call, [&](FlagSet& f) {
    f.boolean("json", &json, false, "print the admin API's JSON instead of a table");
  });
  if (rc >= 0) return rc;
  auto body = exchange("GET", call.admin + "/nodes", "");
  if (!body) return 1;
  if (json) {
    std::printf("%s\n", body->c_str());
    return 0;
  }
  auto doc = parseJson(*body);
  if (!doc || !doc->is_array()) {
    std::fprintf(stderr, "unexpected answer: %s\n", body->c_str());
    return 1;
  }
  std::vector<std::vector<std::string>> rows{
      {"NODE", "ROLE", "CLUSTER", "CONNECTED", "LAST HEARTBEAT", "VERSION"}};
  for (const auto& n : doc->get_array()) {
    if (!n.is_object()) continue;
    const auto& o = n.get_object();
    const auto* connected = o.if_contains("connected");
    std::string beat = textOf(o, "last_heartbeat");
    if (beat == "0001-01-01T00:00:00Z") beat = "-";
    rows.push_back(
        {textOf(o, "node_id"), textOf(o, "role"), textOf(o, "cluster_id"),
         connected != nullptr && connected->is_bool() && connected->get_bool() ? "yes" : "no", beat,
         textOf(o, "agent_version")});
  }
  std::vector<std::size_t> width(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

}  // namespace korvo::devmanager
