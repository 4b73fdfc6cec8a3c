// The Cluster Host's memory of its downstream nodes: per node the
// credential and assignment the parent issued, the controller that serves
// it, its unacknowledged durable events and its cached desired state. One
// lock guards the map and every record. Each node is mirrored to a file of
// its own; the files are written off the event loop, by one writer thread,
// from bytes encoded under the lock, so a record on disk is always one the
// map held and the loop never waits for a disk.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/times.h"
#include "transport/net.h"

namespace korvo::relay {

struct RelayNode {
  std::string NodeID;
  std::string ConnectionToken;
  std::int64_t AssignmentEpoch = 0;
  std::string ControllerNodeID;     // omitted when empty
  std::vector<std::string> Desired;  // raw desired-state messages, oldest first
  std::vector<std::string> Outbox;   // raw durable events, oldest first
  Time UpdatedAt;

  bool operator==(const RelayNode&) const = default;
};

}  // namespace korvo::relay

namespace korvo {

template <>
struct RecordTraits<relay::RelayNode> {
  using R = relay::RelayNode;
  static constexpr std::string_view kName = "relayNode";
  static constexpr auto kMembers = std::make_tuple(
      member("node_id", &R::NodeID),
      member("connection_token", &R::ConnectionToken),
      member("assignment_epoch", &R::AssignmentEpoch),
      member("controller_node_id", &R::ControllerNodeID, kOmitEmpty),
      member("desired", &R::Desired, kRaw | kOmitEmpty),
      member("outbox", &R::Outbox, kRaw | kOmitEmpty),
      member("updated_at", &R::UpdatedAt));
};

}  // namespace korvo

namespace korvo::relay {

// The file name of a node: the trimmed ID plus ".json" when it is 1 to 128
// bytes of ASCII letters, digits, "-", "_" and "." not starting with ".";
// nothing otherwise.
std::optional<std::string> safeNodeFileName(std::string_view nodeID);

// One node file to replace (or remove), as encoded under the store's lock.
struct NodeFileWrite {
  std::string nodeID;
  std::string path;                 // empty: nothing to do
  std::optional<std::string> data;  // nothing: remove the file
  std::uint64_t version = 0;        // later writes of a node win
};

class RelayState {
 public:
  // `statePath` empty (after trimming) keeps everything in memory.
  // Loads the node directory, or migrates the legacy single file.
  explicit RelayState(std::string statePath, std::function<Time()> clock = Time::now);
  ~RelayState();
  RelayState(const RelayState&) = delete;
  RelayState& operator=(const RelayState&) = delete;

  void setControllerStatePath(std::string_view path);

  // A copy of the node's record.
  std::optional<RelayNode> node(const std::string& nodeID) const;
  std::size_t size() const;

  // The stored credential matches `credential` (compared in constant time).
  bool validCredential(const std::string& nodeID, std::string_view credential) const;
  // Marks a heartbeat: the update time in memory only.
  void touch(const std::string& nodeID);

  // A relayed enrollment: token, epoch, controller and time replaced,
  // outbox and desired cache kept. Resumes once the node's file is written.
  net::Task<void> enrolled(std::string nodeID, std::string token, std::int64_t epoch,
                           std::string controllerNodeID);
  // Removes the node and its file.
  net::Task<void> forget(std::string nodeID);

  // The trimmed `node_id` of the controller agent's state file, read now;
  // empty when there is none.
  std::string localControllerNodeID() const;

  // The node directory: the state path plus ".d".
  std::string nodeDirectory() const { return statePath_ + ".d"; }

 private:
  void load();
  // Under mu_: the write that makes the node's file match the map.
  NodeFileWrite saveNodeLocked(const std::string& nodeID);
  // Runs writes on the writer thread and resumes the caller when done.
  net::Task<void> commit(NodeFileWrite write);
  void writeNow(const NodeFileWrite& write);

  const std::string statePath_;  // "" when nothing is persisted
  const std::function<Time()> clock_;
  boost::asio::thread_pool writer_{1};
  std::mutex writtenMu_;
  std::map<std::string, std::uint64_t> written_;  // last version written per node

  mutable std::mutex mu_;
  std::map<std::string, RelayNode> nodes_;
  std::string controllerStatePath_;
  std::uint64_t nextVersion_ = 1;
};

}  // namespace korvo::relay
