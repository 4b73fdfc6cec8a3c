#include "relay/cluster_scope.h"

#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "base/json_reader.h"
#include "base/strings.h"
#include "protocol/agent_api.h"

namespace korvo::relay {
namespace {

Result<std::optional<std::vector<protocol::Cluster>>> decodeTopology(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc) return fail(doc.error());
  if (doc->is_null()) return std::optional<std::vector<protocol::Cluster>>();
  if (!doc->is_array()) {
    return fail("json: cannot decode " + std::string(boost::json::to_string(doc->kind())) +
                " into []Cluster");
  }
  auto spans = rawElements(text);
  std::vector<protocol::Cluster> out;
  const auto& arr = doc->get_array();
  for (std::size_t i = 0; i < arr.size(); ++i) {
    const std::string_view raw = spans && i < spans->size() ? (*spans)[i] : std::string_view();
    auto c = decodeRecord<protocol::Cluster>(JsonNode{&arr[i], raw});
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
  }
  return std::optional(std::move(out));
}

}  // namespace

ClusterScope::ClusterScope(net::asio::any_io_executor executor, std::string upstream,
                           std::string rootID, std::string token,
                           std::shared_ptr<const transport::HttpClient> client,
                           std::function<std::chrono::steady_clock::time_point()> clock)
    : upstream_(std::move(upstream)),
      rootID_(std::move(rootID)),
      token_(std::move(token)),
      client_(std::move(client)),
      clock_(std::move(clock)),
      lock_(std::move(executor), 1) {}

net::Task<Result<std::vector<protocol::Cluster>>> ClusterScope::clusters(Context ctx) {
  // Callers queue here while one read runs, and are then served from the
  // fresh cache.
  auto [locked] = co_await lock_.async_send(boost::system::error_code(), net::kNoThrow);
  if (locked) co_return fail(net::netError("cluster scope", locked));
  struct Unlock {
    decltype(lock_)& lock;
    ~Unlock() { lock.try_receive([](boost::system::error_code) {}); }
  } unlock{lock_};

  if (items_ && clock_() < expires_) co_return *items_;

  transport::HttpRequest req;
  req.method = "GET";
  req.url = upstream_ + std::string(protocol::kClustersPath);
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  auto res = co_await client_->send(ctx, std::move(req), kMaxTopologyBytes);
  if (!res) co_return fail(res.error());
  if (res->status != 200) {
    co_return fail("cluster topology status " + std::to_string(res->status));
  }
  auto list = decodeTopology(res->body);
  if (!list) co_return fail(list.error());
  if (!*list) co_return std::vector<protocol::Cluster>();
  items_ = std::move(**list);
  expires_ = clock_() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kCacheFor);
  co_return *items_;
}

net::Task<Result<bool>> ClusterScope::allows(Context ctx, std::string clusterID) {
  if (trimSpace(clusterID) == trimSpace(rootID_)) co_return true;
  auto list = co_await clusters(std::move(ctx));
  if (!list) co_return fail(list.error());
  std::map<std::string, std::string> paths;
  for (const auto& c : *list) paths[c.ID] = c.Path;
  const auto root = paths.find(rootID_);
  const auto cluster = paths.find(clusterID);
  if (root == paths.end() || cluster == paths.end()) co_return false;
  if (root->second == cluster->second) co_return true;
  std::string prefix = root->second;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  co_return cluster->second.starts_with(prefix);
}

}  // namespace korvo::relay
