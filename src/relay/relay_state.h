// The Cluster Host's memory of its downstream nodes: per node the
// credential and assignment the parent issued, the controller that serves
// it, its unacknowledged durable events and its cached desired state. One
// lock guards the map and every record. Each node is mirrored to a file of
// its own, written off the event loop by a small pool of writer threads:
// the writes of one node run one at a time, each from bytes encoded under
// the lock when it starts (so a record on disk is always one the map held,
// and requests that arrive while a write runs share the next one); the
// writes of different nodes run side by side.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/times.h"
#include "relay/relay_events.h"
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
};

// What the bridge sends on for a message from a node.
struct PersistedEvent {
  std::string message;  // possibly with a new event ID
  bool durable = false;
  bool stored = false;  // newly added to the outbox (not a repeat) and written
};

class RelayState {
 public:
  // `statePath` empty (after trimming) keeps everything in memory.
  // Loads the node directory, or migrates the legacy single file, then
  // brings the outboxes and desired caches into shape. `files` must outlive
  // the store.
  explicit RelayState(std::string statePath, std::function<Time()> clock = Time::now,
                      FileLayer& files = realFiles());
  ~RelayState();
  RelayState(const RelayState&) = delete;
  RelayState& operator=(const RelayState&) = delete;

  void setControllerStatePath(std::string_view path);

  // A copy of the node's record.
  std::optional<RelayNode> node(const std::string& nodeID) const;
  std::size_t size() const;

  // What the outboxes and the desired caches of all nodes hold together.
  struct Totals {
    std::size_t outboxEvents = 0;
    std::size_t desiredMessages = 0;
  };
  Totals totals() const;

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

  // Stores a durable event from the node before it is sent on: an event
  // without a usable ID gets one, an ID already in the outbox is not
  // stored again, and the node's file is written before this resumes.
  // Fails when the outbox is full or the file cannot be written (the event
  // is then not kept). Anything but a durable event passes unchanged.
  net::Task<Result<PersistedEvent>> persistEvent(std::string nodeID, std::string message);
  // The same for a message that ensureRelayEvent has already looked at.
  net::Task<Result<PersistedEvent>> persistEvent(std::string nodeID, RelayEvent event);
  // Removes the acknowledged event; true when there was one.
  bool acknowledge(const std::string& nodeID, const std::string& eventID);
  // The node's outbox, oldest first; nothing when the node is not known.
  std::optional<std::vector<std::string>> outbox(const std::string& nodeID) const;
  // Keeps a desired-state message that has a cache key; true when it was
  // kept (its save has begun).
  bool cacheDesired(const std::string& nodeID, const std::string& message);
  // Resumes once the node's file holds what the map holds now (a failure
  // is logged; the record in memory stays as changed).
  net::Task<void> saved(std::string nodeID);

  // The trimmed `node_id` of the controller agent's state file, read now;
  // empty when there is none.
  std::string localControllerNodeID() const;

  // The node directory: the state path plus ".d".
  std::string nodeDirectory() const { return statePath_ + ".d"; }

 private:
  using SaveDone = std::function<void(const Result<void>&)>;
  // A node whose file is due: whether a write is queued or running, and
  // who waits for the next write to finish.
  struct PendingSave {
    bool queued = false;
    bool running = false;
    std::vector<SaveDone> waiters;
  };

  void load();
  void normalize();
  // Under mu_: the write that makes the node's file match the map.
  NodeFileWrite saveNodeLocked(const std::string& nodeID);
  // Writes the node's file as the map has it when the write starts;
  // resumes the caller (on its own executor) with the outcome.
  net::Task<Result<void>> save(std::string nodeID);
  // The same without waiting; a failure is only logged.
  void saveLater(const std::string& nodeID) { requestSave(nodeID, nullptr); }
  void requestSave(const std::string& nodeID, SaveDone done);
  void runSave(const std::string& nodeID);
  Result<void> writeNow(const NodeFileWrite& write);

  const std::string statePath_;  // "" when nothing is persisted
  const std::function<Time()> clock_;
  FileLayer& files_;
  boost::asio::thread_pool writer_{4};
  std::mutex writeMu_;  // never held together with mu_
  std::map<std::string, PendingSave> pending_;

  mutable std::mutex mu_;
  std::map<std::string, RelayNode> nodes_;
  std::string controllerStatePath_;
};

}  // namespace korvo::relay
