// The subtree a Cluster Host serves: its root cluster and everything below
// it, judged from the parent's topology list. One topology read runs at a
// time; its answer is kept for 30 seconds.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "protocol/records.h"
#include "transport/http_client.h"

namespace korvo::relay {

class ClusterScope {
 public:
  static constexpr Duration kCacheFor = std::chrono::seconds(30);
  static constexpr std::size_t kMaxTopologyBytes = 4u << 20;

  // `upstream` is the parent's base URL without trailing "/"; `token` may be
  // empty. `clock` is the time the cache is judged by.
  ClusterScope(net::asio::any_io_executor executor, std::string upstream, std::string rootID,
               std::string token, std::shared_ptr<const transport::HttpClient> client,
               std::function<std::chrono::steady_clock::time_point()> clock =
                   std::chrono::steady_clock::now);

  // The topology list, from the cache or read now.
  net::Task<Result<std::vector<protocol::Cluster>>> clusters(Context ctx);
  // Whether the cluster lies in the subtree.
  net::Task<Result<bool>> allows(Context ctx, std::string clusterID);

  const std::string& rootID() const { return rootID_; }

 private:
  const std::string upstream_;
  const std::string rootID_;
  const std::string token_;
  const std::shared_ptr<const transport::HttpClient> client_;
  const std::function<std::chrono::steady_clock::time_point()> clock_;
  // One slot: holding it is holding the lock across the read.
  net::asio::experimental::concurrent_channel<void(boost::system::error_code)> lock_;
  std::chrono::steady_clock::time_point expires_{};
  std::optional<std::vector<protocol::Cluster>> items_;
};

}  // namespace korvo::relay
