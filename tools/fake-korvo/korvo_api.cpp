#include "fake-korvo/korvo_api.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <stdexcept>

namespace korvo::sim {

namespace json = boost::json;

namespace {

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    out.push_back(percentDecode(path.substr(start, slash - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// IDs are compared by value, so that 1000000 and 1e6 name the same object.
std::optional<std::int64_t> idOf(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<std::int64_t>(v->get_double());
  if (v->is_string()) {
    try {
      return std::stoll(std::string(v->get_string()));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> idFromText(const std::string& text) {
  const json::value v(text);
  return idOf(&v);
}

json::object* findByID(json::array& items, std::int64_t id) {
  for (auto& item : items) {
    if (idOf(item.get_object().if_contains("id")) == id) return &item.get_object();
  }
  return nullptr;
}

std::optional<json::object> parseObject(const std::string& body) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.get_object();
}

}  // namespace

FakeKorvoAPI::FakeKorvoAPI(std::uint16_t port) {
  server_ = transport::HttpServer::create(
      io_.executor(), [this](transport::ServerExchange& ex) -> net::Task<void> {
        const auto& req = ex.request();
        Answer a = handle(std::string(req.method_string()), std::string(req.target()), req.body());
        transport::ServerResponse res(static_cast<boost::beast::http::status>(a.status),
                                      req.version());
        res.set(boost::beast::http::field::content_type, "application/json");
        if (!a.location.empty()) res.set(boost::beast::http::field::location, a.location);
        res.body() = std::move(a.body);
        res.prepare_payload();
        co_await ex.respond(std::move(res));
      });
  if (!server_->listen("127.0.0.1", port)) throw std::runtime_error("fake Korvo API cannot listen");
  server_->start();
}

FakeKorvoAPI::~FakeKorvoAPI() { server_->stop(); }

std::string FakeKorvoAPI::target() const { return "127.0.0.1:" + std::to_string(server_->port()); }

void FakeKorvoAPI::addSchemaField(const std::string& key, std::optional<json::value> def) {
  std::lock_guard lock(mu_);
  schema_.emplace_back(key, std::move(def));
}

void FakeKorvoAPI::setConfig(const std::string& key, json::value v) {
  std::lock_guard lock(mu_);
  config_[key] = std::move(v);
}

std::optional<json::value> FakeKorvoAPI::config(const std::string& key) const {
  std::lock_guard lock(mu_);
  const auto it = config_.find(key);
  if (it == config_.end()) return std::nullopt;
  return it->second;
}

void FakeKorvoAPI::refuseConfigDelete(bool refuse) {
  std::lock_guard lock(mu_);
  refuseDelete_ = refuse;
}

namespace {
json::value addWithID(json::array& items, json::object obj, std::int64_t& nextID) {
  if (!obj.contains("id")) obj["id"] = nextID++;
  json::value id = obj["id"];
  items.push_back(std::move(obj));
  return id;
}
}  // namespace

json::value FakeKorvoAPI::addChannel(json::object channel) {
  std::lock_guard lock(mu_);
  return addWithID(channels_, std::move(channel), nextID_);
}

json::value FakeKorvoAPI::addGroup(json::object group) {
  std::lock_guard lock(mu_);
  return addWithID(groups_, std::move(group), nextID_);
}

json::value FakeKorvoAPI::addModel(std::int64_t channelID, json::object model) {
  std::lock_guard lock(mu_);
  model["channel_id"] = channelID;
  return addWithID(models_, std::move(model), nextID_);
}

void FakeKorvoAPI::addRoute(json::object route) {
  std::lock_guard lock(mu_);
  routes_.push_back(std::move(route));
}

json::array FakeKorvoAPI::channels() const {
  std::lock_guard lock(mu_);
  return channels_;
}
json::array FakeKorvoAPI::groups() const {
  std::lock_guard lock(mu_);
  return groups_;
}
json::array FakeKorvoAPI::models() const {
  std::lock_guard lock(mu_);
  return models_;
}
json::array FakeKorvoAPI::routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}

std::optional<std::string> FakeKorvoAPI::switchState(const std::string& extension) const {
  std::lock_guard lock(mu_);
  const auto it = switches_.find(extension);
  if (it == switches_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> FakeKorvoAPI::configBody(const std::string& extension) const {
  std::lock_guard lock(mu_);
  const auto it = configs_.find(extension);
  if (it == configs_.end()) return std::nullopt;
  return it->second;
}

void FakeKorvoAPI::override(const std::string& method, const std::string& target, int status,
                            std::string body, std::string location) {
  std::lock_guard lock(mu_);
  overrides_[method + " " + target] = Answer{status, std::move(body), std::move(location)};
}

std::vector<KorvoCall> FakeKorvoAPI::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeKorvoAPI::clearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

FakeKorvoAPI::Answer FakeKorvoAPI::collection(json::array& items, const std::string& method,
                                              const std::vector<std::string>& rest,
                                              const std::string& body) {
  if (rest.empty()) {
    if (method == "GET") return {200, json::serialize(items)};
    if (method == "POST") {
      auto obj = parseObject(body);
      if (!obj) return {400, R"({"error":"body must be an object"})"};
      (*obj)["id"] = nextID_++;
      items.push_back(*obj);
      return {201, json::serialize(*obj)};
    }
    return {405, R"({"error":"method not allowed"})"};
  }
  const auto id = idFromText(rest[0]);
  json::object* existing = id ? findByID(items, *id) : nullptr;
  if (existing == nullptr || rest.size() != 1) return {404, R"({"error":"not found"})"};
  if (method == "PUT") {
    auto obj = parseObject(body);
    if (!obj) return {400, R"({"error":"body must be an object"})"};
    (*obj)["id"] = (*existing)["id"];
    *existing = std::move(*obj);
    return {200, json::serialize(*existing)};
  }
  if (method == "DELETE") {
    for (auto it = items.begin(); it != items.end(); ++it) {
      if (&it->get_object() == existing) {
        items.erase(it);
        break;
      }
    }
    return {204, ""};
  }
  return {405, R"({"error":"method not allowed"})"};
}

FakeKorvoAPI::Answer FakeKorvoAPI::handle(const std::string& method, const std::string& target,
                                          const std::string& body) {
  std::lock_guard lock(mu_);
  calls_.push_back(KorvoCall{method, target, body});
  if (const auto o = overrides_.find(method + " " + target); o != overrides_.end()) {
    return o->second;
  }
  const auto q = target.find('?');
  const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  const auto seg = segments(std::string_view(target).substr(0, q));
  const auto is = [&](std::initializer_list<const char*> prefix) {
    if (seg.size() < prefix.size()) return false;
    std::size_t i = 0;
    for (const char* p : prefix) {
      if (seg[i++] != p) return false;
    }
    return true;
  };
  const auto rest = [&](std::size_t from) {
    return std::vector<std::string>(seg.begin() + static_cast<std::ptrdiff_t>(from), seg.end());
  };
  const Answer notFound{404, R"({"error":"not found"})"};

  if (is({"api", "config", "schema"}) && seg.size() == 3 && method == "GET") {
    json::array fields;
    for (const auto& [key, def] : schema_) {
      json::object f{{"key", key}};
      if (def) f["default"] = *def;
      fields.push_back(std::move(f));
    }
    json::object module{{"name", "core"}, {"fields", std::move(fields)}};
    return {200, json::serialize(json::object{{"modules", json::array{std::move(module)}}})};
  }
  if (is({"api", "config"}) && seg.size() == 3) {
    if (method == "PUT") {
      auto obj = parseObject(body);
      if (!obj || !obj->contains("value")) return {400, R"({"error":"value required"})"};
      config_[seg[2]] = (*obj)["value"];
      return {200, "{}"};
    }
    if (method == "DELETE") {
      if (refuseDelete_) return {405, "method not allowed"};
      config_.erase(seg[2]);
      return {204, ""};
    }
  }
  if (is({"api", "llm", "channels"}) && seg.size() == 5 && seg[4] == "models" && method == "POST") {
    const auto channelID = idFromText(seg[3]);
    if (!channelID || findByID(channels_, *channelID) == nullptr) return notFound;
    auto obj = parseObject(body);
    if (!obj) return {400, R"({"error":"body must be an object"})"};
    (*obj)["id"] = nextID_++;
    (*obj)["channel_id"] = *channelID;
    models_.push_back(*obj);
    return {201, json::serialize(*obj)};
  }
  if (is({"api", "llm", "channels"})) return collection(channels_, method, rest(3), body);
  if (is({"api", "llm", "groups"})) return collection(groups_, method, rest(3), body);
  if (is({"api", "llm", "models"})) {
    if (seg.size() == 3 && method == "GET") {
      json::array out;
      const std::string prefix = "channel_id=";
      const auto wanted =
          query.starts_with(prefix) ? idFromText(query.substr(prefix.size())) : std::nullopt;
      for (const auto& m : models_) {
        if (!wanted || idOf(m.get_object().if_contains("channel_id")) == wanted) out.push_back(m);
      }
      return {200, json::serialize(out)};
    }
    if (seg.size() == 4) return collection(models_, method, rest(3), body);
  }
  if (is({"api", "llm", "routes"})) {
    if (seg.size() == 3 && method == "GET") return {200, json::serialize(routes_)};
    if (seg.size() == 4 && method == "PUT") {
      auto obj = parseObject(body);
      if (!obj) return {400, R"({"error":"body must be an object"})"};
      (*obj)["purpose"] = seg[3];
      for (auto& r : routes_) {
        const auto* p = r.get_object().if_contains("purpose");
        if (p != nullptr && p->is_string() && p->get_string() == seg[3]) {
          r = std::move(*obj);
          return {200, json::serialize(r)};
        }
      }
      routes_.push_back(*obj);
      return {200, json::serialize(*obj)};
    }
  }
  if (seg.size() == 4 && seg[0] == "api" &&
      (seg[1] == "plugins" || seg[1] == "applications" || seg[1] == "skills")) {
    const std::string key = seg[1] + "/" + seg[2];
    const std::string& action = seg[3];
    if (method == "PUT" && action == "config" && seg[1] != "skills") {
      if (!body.empty() && !parseObject(body)) {
        return {400, R"({"error":"body must be an object"})"};
      }
      configs_[key] = body;
      return {200, "{}"};
    }
    const bool skill = seg[1] == "skills";
    const bool knownAction = skill ? (action == "activate" || action == "deactivate")
                                   : (action == "enable" || action == "disable");
    if (method == "POST" && knownAction) {
      switches_[key] = action;
      return {200, "{}"};
    }
  }
  return notFound;
}

}  // namespace korvo::sim
