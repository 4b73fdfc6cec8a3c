// The client subcommands: small wrappers over the admin API for people
// driving a running simulator by hand.
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <cstdio>

#include "base/files.h"
#include "base/flags.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "commands.h"
#include "transport/http_client.h"

namespace korvo::devmanager {
namespace {

struct Call {
  std::string admin;
  std::vector<std::string> operands;
};

// Parses --admin and the operands; prints the problem and returns 2 on
// bad arguments, 0 for help, -1 to go on.
int parseCall(const std::string& name, std::span<const std::string> args,
              std::initializer_list<const char*> operands, Call& call) {
  FlagSet flags("korvo-dev-manager " + name);
  flags.text("admin", &call.admin, "", "admin API URL, as the serve log prints it");
  std::string err;
  const auto outcome = flags.parse(args, err);
  std::fputs(err.c_str(), stderr);
  if (outcome == FlagSet::Outcome::kHelp) return 0;
  if (outcome == FlagSet::Outcome::kError) return 2;
  call.operands = flags.rest();
  std::string want;
  for (const char* o : operands) want += std::string(" ") + o;
  if (call.admin.empty() || call.operands.size() != operands.size()) {
    std::fprintf(stderr, "usage: korvo-dev-manager %s --admin URL%s\n", name.c_str(),
                 want.c_str());
    return 2;
  }
  call.admin = std::string(trimRightAll(trimSpace(call.admin), '/'));
  return -1;
}

std::string nodePath(const std::string& node, const std::string& what) {
  return "/nodes/" + boost::urls::encode(node, boost::urls::pchars) + "/" + what;
}

// One exchange; the body of a 200 answer, or nothing after printing why.
std::optional<std::string> exchange(const std::string& method, const std::string& url,
                                    std::string body) {
  auto client = transport::NewHTTPClient("", "", nullptr, std::chrono::seconds(30));
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().what());
    return std::nullopt;
  }
  transport::HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  auto res = (*client)->sendBlocking(Context::background(), req, 64u << 20);
  if (!res) {
    std::fprintf(stderr, "%s\n", res.error().what());
    return std::nullopt;
  }
  if (res->status != 200) {
    std::fprintf(stderr, "status %d: %s\n", res->status, std::string(trimSpace(res->body)).c_str());
    return std::nullopt;
  }
  return std::move(res->body);
}

}  // namespace

int runSend(std::span<const std::string> args) {
  Call call;
  if (int rc = parseCall("send", args, {"NODE", "FILE.json"}, call); rc >= 0) return rc;
  auto text = readFile(call.operands[1]);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().what());
    return 1;
  }
  auto body = exchange("POST", call.admin + nodePath(call.operands[0], "send"), *text);
  return body ? 0 : 1;
}

int runEvents(std::span<const std::string> args) {
  Call call;
  if (int rc = parseCall("events", args, {"NODE"}, call); rc >= 0) return rc;
  auto body = exchange("GET", call.admin + nodePath(call.operands[0], "messages"), "");
  if (!body) return 1;
  auto doc = parseJson(*body);
  if (!doc || !doc->is_array()) {
    std::fprintf(stderr, "unexpected answer: %s\n", body->c_str());
    return 1;
  }
  for (const auto& m : doc->get_array()) {
    const auto* raw = m.is_object() ? m.get_object().if_contains("raw") : nullptr;
    if (raw != nullptr && raw->is_string()) std::printf("%s\n", raw->get_string().c_str());
  }
  return 0;
}

int runNodes(std::span<const std::string> args) {
  Call call;
  if (int rc = parseCall("nodes", args, {}, call); rc >= 0) return rc;
  auto body = exchange("GET", call.admin + "/nodes", "");
  if (!body) return 1;
  std::printf("%s\n", body->c_str());
  return 0;
}

}  // namespace korvo::devmanager
