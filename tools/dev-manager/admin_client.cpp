#include "admin_client.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <cstdio>

#include "base/strings.h"
#include "transport/http_client.h"

namespace korvo::devmanager {

int parseCall(const std::string& name, std::span<const std::string> args,
              std::initializer_list<const char*> operands, Call& call,
              const std::function<void(FlagSet&)>& more) {
  FlagSet flags("korvo-dev-manager " + name);
  flags.text("admin", &call.admin, "", "admin API URL, as the serve log prints it");
  if (more) more(flags);
  std::string err;
  const auto outcome = flags.parse(args, err);
  std::fputs(err.c_str(), stderr);
  if (outcome == FlagSet::Outcome::kHelp) return 0;
  if (outcome == FlagSet::Outcome::kError) return 2;
  call.operands = flags.rest();
  std::string want;
  std::size_t required = 0;
  for (const char* o : operands) {
    want += std::string(" ") + o;
    if (o[0] != '[') ++required;
  }
  if (call.admin.empty() || call.operands.size() < required ||
      call.operands.size() > operands.size()) {
    std::fprintf(stderr, "usage: korvo-dev-manager %s --admin URL%s\n", name.c_str(), want.c_str());
    return 2;
  }
  call.admin = std::string(trimRightAll(trimSpace(call.admin), '/'));
  return -1;
}

std::string nodePath(const std::string& node, const std::string& what) {
  return "/nodes/" + boost::urls::encode(node, boost::urls::pchars) + "/" + what;
}

std::optional<std::string> exchange(const std::string& method, const std::string& url,
                                    std::string body, Duration limit) {
  auto client = transport::NewHTTPClient("", "", nullptr, limit);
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
}  // namespace korvo::devmanager
