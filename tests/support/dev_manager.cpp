#include "support/dev_manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/json_reader.h"
#include "base/strings.h"
#include "transport/http_client.h"

namespace korvo::test {
namespace {

using namespace std::chrono_literals;

std::string text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::int64_t int64(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_int64() ? v->get_int64() : 0;
}

bool boolean(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// The objects of a JSON list answer.
Result<std::vector<boost::json::object>> objects(const std::string& body) {
  auto doc = parseJson(body);
  if (!doc || !doc->is_array()) return fail("admin answer is not a JSON list: " + body);
  std::vector<boost::json::object> out;
  for (const auto& v : doc->get_array()) {
    if (!v.is_object()) return fail("admin list holds a non-object: " + body);
    out.push_back(v.get_object());
  }
  return out;
}

}  // namespace

DevManager::DevManager(DevManagerOptions options) {
  dataDir_ = options.dataDir;
  if (dataDir_.empty()) {
    tmp_ = std::make_unique<TempDir>();
    dataDir_ = tmp_->file("manager");
  }
  std::vector<std::string> args{"serve", "--data", dataDir_};
  if (options.tls) args.push_back("--tls");
  if (options.requireMtls) args.push_back("--require-mtls");
  if (!options.tokens.empty()) {
    std::string list;
    for (const auto& t : options.tokens) list += (list.empty() ? "" : ",") + t;
    args.insert(args.end(), {"--token", list});
  }
  if (!options.certValidity.empty()) args.insert(args.end(), {"--cert-validity", options.certValidity});
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  args_ = std::move(args);
  launch("127.0.0.1:0", "127.0.0.1:0");
}

bool DevManager::restart() {
  stop();
  const auto hostPort = [](const std::string& url) { return url.substr(url.find("://") + 3); };
  const std::string listen = hostPort(url_);
  const std::string admin = hostPort(admin_);
  url_.clear();
  admin_.clear();
  ended_.reset();
  launch(listen, admin);
  return started();
}

void DevManager::launch(const std::string& listen, const std::string& admin) {
  std::vector<std::string> args = args_;
  args.insert(args.end(), {"--listen", listen, "--admin", admin});
  process_ = std::make_unique<ChildProcess>(program("korvo-dev-manager"), args);
  const std::string marker = "msg=\"dev manager listening\"";
  if (!process_->waitForOutput(marker, 20s)) {
    ADD_FAILURE() << "korvo-dev-manager did not start\nstdout:\n"
                  << process_->out() << "\nstderr:\n"
                  << process_->err();
    return;
  }
  const std::string line = logLine(process_->out(), marker);
  url_ = logAttr(line, "url");
  admin_ = logAttr(line, "admin");
  ca_ = logAttr(line, "ca");
  if (url_.empty() || admin_.empty()) ADD_FAILURE() << "unexpected listening line: " << line;
}

DevManager::~DevManager() {
  if (!process_ || ended_) return;
  // A clean stop is part of every test that uses the simulator.
  const ProcessResult r = stop();
  if (r.exitCode != 0) {
    ADD_FAILURE() << "korvo-dev-manager ended with status " << r.exitCode << " (signal "
                  << r.signal << ")\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
  }
}

ProcessResult DevManager::stop() {
  if (!ended_ && process_) {
    process_->signal(SIGTERM);
    ended_ = process_->wait(15s);
  }
  return ended_.value_or(ProcessResult{});
}

Result<std::string> DevManager::call(const std::string& method, const std::string& path,
                                     const std::string& body) const {
  if (!started()) return fail("korvo-dev-manager is not running");
  auto client = transport::NewHTTPClient("", "", nullptr, 10s);
  if (!client) return fail(client.error());
  transport::HttpRequest req;
  req.method = method;
  req.url = admin_ + path;
  req.body = body;
  auto res = (*client)->sendBlocking(Context::background(), req, 64u << 20);
  if (!res) return fail(res.error());
  if (res->status != 200) {
    return fail(method + " " + path + ": status " + std::to_string(res->status) + ": " +
                std::string(trimSpace(res->body)));
  }
  return std::move(res->body);
}

Result<std::vector<DevNode>> DevManager::nodes() const {
  auto body = call("GET", "/nodes", "");
  if (!body) return fail(body.error());
  auto list = objects(*body);
  if (!list) return fail(list.error());
  std::vector<DevNode> out;
  for (const auto& o : *list) {
    out.push_back(DevNode{text(o, "node_id"), text(o, "instance_id"), text(o, "device_identity"),
                          text(o, "role"), text(o, "cluster_id"), text(o, "controller_node_id"),
                          int64(o, "assignment_epoch"), boolean(o, "connected"),
                          text(o, "last_heartbeat"), int64(o, "messages")});
  }
  return out;
}

Result<std::vector<DevMessage>> DevManager::messages(const std::string& node) const {
  auto body = call("GET", "/nodes/" + node + "/messages", "");
  if (!body) return fail(body.error());
  auto list = objects(*body);
  if (!list) return fail(list.error());
  std::vector<DevMessage> out;
  for (const auto& o : *list) {
    out.push_back(DevMessage{text(o, "raw"), text(o, "type"), text(o, "event_id"),
                             boolean(o, "duplicate")});
  }
  return out;
}

Result<void> DevManager::send(const std::string& node, const std::string& json) const {
  auto body = call("POST", "/nodes/" + node + "/send", json);
  if (!body) return fail(body.error());
  return {};
}

Result<void> DevManager::setFaults(const std::string& json) const {
  auto body = call("POST", "/faults", json);
  if (!body) return fail(body.error());
  return {};
}

bool DevManager::waitFor(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

Result<std::vector<DevMessage>> DevManager::waitForMessages(const std::string& node,
                                                            std::size_t count,
                                                            std::chrono::milliseconds timeout) const {
  Result<std::vector<DevMessage>> last = fail("no answer yet");
  if (waitFor([&] {
        last = messages(node);
        return last && last->size() >= count;
      }, timeout)) {
    return last;
  }
  if (!last) return fail(last.error());
  return fail("node " + node + " sent " + std::to_string(last->size()) + " messages, want " +
              std::to_string(count));
}

Result<DevNode> DevManager::waitForNode(const std::string& node,
                                        const std::function<bool(const DevNode&)>& condition,
                                        std::chrono::milliseconds timeout) const {
  std::optional<DevNode> found;
  std::optional<Error> err;
  const bool held = waitFor([&] {
    auto list = nodes();
    if (!list) {
      err = list.error();
      return false;
    }
    for (const DevNode& n : *list) {
      if (n.nodeID == node) {
        found = n;
        return condition(n);
      }
    }
    return false;
  }, timeout);
  if (held) return *found;
  if (err) return fail(*err);
  return fail(found ? "node " + node + " never reached the awaited state"
                    : "node " + node + " is unknown");
}

std::string commandMessage(const std::string& id, const std::string& action,
                           const std::string& payload) {
  return R"({"type":"command","command":{"id":")" + id + R"(","node_id":"n","action":")" + action +
         R"(","payload":)" + payload + "}}";
}

}  // namespace korvo::test
