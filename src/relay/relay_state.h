// The Cluster Host's memory of its downstream nodes: per node the
// credential and assignment the parent issued, the controller that serves
// it, its unacknowledged durable events and its cached desired state. One
// lock guards the map and every record, and nothing that grows with a
// queue's bytes runs under it: queue entries are shared immutable buffers
// parsed once when they enter, event IDs are found through an index, and
// compaction works on the parsed keys. Each node is mirrored to a file of
// its own, written off the event loop by a small pool of writer threads:
// the writes of one node run one at a time, each from a copy of the record
// taken under the lock when it starts (pointers, so a record on disk is
// always one the map held) and encoded outside it; requests that arrive
// while a write runs share the next one; the writes of different nodes run
// side by side.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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
  std::string ControllerNodeID;       // omitted when empty
  std::vector<DesiredEntry> Desired;  // desired-state messages, oldest first
  std::vector<OutboxEntry> Outbox;    // durable events, oldest first
  Time UpdatedAt;

  bool operator==(const RelayNode&) const = default;
};

// What a session or a heartbeat needs of a node: who it is and what the
// relay presents upstream in its name.
struct NodeIdentity {
  std::string NodeID;
  std::string ConnectionToken;
  std::int64_t AssignmentEpoch = 0;
  std::string ControllerNodeID;
};

// Byte budgets of a node's queues (zero: no budget).
struct RelayLimits {
  // A durable event that would take the outbox past this is refused as a
  // full outbox is; an empty outbox takes any one event, so that a node
  // always gets its oldest event through.
  std::size_t outboxBytes = 64u << 20;
  // The oldest entries of the desired cache go first, as with its count
  // bound; the newest stays whatever its size.
  std::size_t desiredBytes = 16u << 20;
};

}  // namespace korvo::relay

namespace korvo {

template <>
struct RecordTraits<relay::RelayNode> {
  using R = relay::RelayNode;
  static constexpr std::string_view kName = "relayNode";
  static constexpr auto kMembers = std::make_tuple(
      member("node_id", &R::NodeID), member("connection_token", &R::ConnectionToken),
      member("assignment_epoch", &R::AssignmentEpoch),
      member("controller_node_id", &R::ControllerNodeID, kOmitEmpty),
      member("desired", &R::Desired, kRaw | kOmitEmpty),
      member("outbox", &R::Outbox, kRaw | kOmitEmpty), member("updated_at", &R::UpdatedAt));
};

}  // namespace korvo

namespace korvo::relay {

// The file name of a node: the trimmed ID plus ".json" when it is 1 to 128
// bytes of ASCII letters, digits, "-", "_" and "." not starting with ".";
// nothing otherwise.
std::optional<std::string> safeNodeFileName(std::string_view nodeID);

// One node file to replace (or remove), as the map held it under the
// store's lock.
struct NodeFileWrite {
  std::string nodeID;
  std::string path;                 // empty: nothing to do
  std::optional<RelayNode> record;  // nothing: remove the file
};

// What the bridge sends on for a message from a node (possibly with a new
// event ID): a newly stored event lives in its outbox entry, anything else
// in `message`. The bytes are copied only to be written.
struct PersistedEvent {
  std::string message;  // when not stored
  OutboxEntry entry;    // when stored
  bool durable = false;
  bool stored = false;  // newly added to the outbox (not a repeat) and written
  std::string_view text() const { return stored ? entry.text() : std::string_view(message); }
  std::string take() { return stored ? std::string(entry.text()) : std::move(message); }
};

class RelayState {
 public:
  // `statePath` empty (after trimming) keeps everything in memory.
  // Loads the node directory, or migrates the legacy single file, then
  // brings the outboxes and desired caches into shape. `files` must outlive
  // the store.
  explicit RelayState(std::string statePath, std::function<Time()> clock = Time::now,
                      FileLayer& files = realFiles(), RelayLimits limits = {});
  ~RelayState();
  RelayState(const RelayState&) = delete;
  RelayState& operator=(const RelayState&) = delete;

  void setControllerStatePath(std::string_view path);

  // A copy of the node's record (its queues shared with the store's).
  std::optional<RelayNode> node(const std::string& nodeID) const;
  std::size_t size() const;

  // What the outboxes and the desired caches of all nodes hold together.
  struct Totals {
    std::size_t outboxEvents = 0;
    std::size_t desiredMessages = 0;
    std::size_t outboxBytes = 0;
    std::size_t desiredBytes = 0;
  };
  Totals totals() const;

  // The stored credential matches `credential` (compared in constant time).
  bool validCredential(const std::string& nodeID, std::string_view credential) const;
  // The node's identity when `credential` is its stored one; the
  // credential is compared before anything else of the record is read.
  // With `touch` the heartbeat is marked: the update time, in memory only.
  std::optional<NodeIdentity> authorize(const std::string& nodeID, std::string_view credential,
                                        bool touch = false);
  // The node's desired cache, oldest first (empty for an unknown node).
  std::vector<DesiredEntry> desired(const std::string& nodeID) const;

  // A relayed enrollment: token, epoch, controller and time replaced,
  // outbox and desired cache kept. Resumes once the node's file is written.
  net::Task<void> enrolled(std::string nodeID, std::string token, std::int64_t epoch,
                           std::string controllerNodeID);
  // Removes the node and its file.
  net::Task<void> forget(std::string nodeID);
  // The same, only while the record still holds `token`: the refusal of a
  // credential the node has since replaced leaves its new record alone.
  // True when the node was removed.
  net::Task<bool> forgetIfToken(std::string nodeID, std::string token);

  // Stores a durable event from the node before it is sent on: an event
  // without a usable ID gets one, an ID already in the outbox is not
  // stored again, and the node's file is written before this resumes.
  // Fails when the outbox is full (by count or by bytes). A failed write
  // is logged and leaves the event in memory, the node's next save writing
  // it again (the node keeps it in its journal until the parent has it).
  // Anything but a durable event passes unchanged.
  net::Task<Result<PersistedEvent>> persistEvent(std::string nodeID, std::string message);
  // The same for a message that ensureRelayEvent has already looked at.
  net::Task<Result<PersistedEvent>> persistEvent(std::string nodeID, RelayEvent event);
  // Removes the acknowledged event; true when there was one.
  bool acknowledge(const std::string& nodeID, const std::string& eventID);
  // The node's outbox, oldest first; nothing when the node is not known.
  std::optional<std::vector<OutboxEntry>> outbox(const std::string& nodeID) const;
  // Keeps a desired-state message that has a cache key; true when it was
  // kept (its save has begun).
  bool cacheDesired(const std::string& nodeID, std::string_view message);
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
  // A record with what the store keeps to find its way in it quickly.
  struct Slot {
    RelayNode node;
    // Outbox entries by event ID (an outbox loaded from an older host may
    // hold an ID more than once).
    std::unordered_map<std::string, std::uint32_t> outboxIDs;
    std::size_t outboxBytes = 0;
    std::size_t desiredBytes = 0;
    void index();
  };
  // A node whose file is due: whether a write is queued or running, and
  // who waits for the next write to finish.
  struct PendingSave {
    bool queued = false;
    bool running = false;
    std::vector<SaveDone> waiters;
  };

  void load();
  std::optional<std::map<std::string, RelayNode>> readLegacyNodes() const;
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
  const RelayLimits limits_;
  boost::asio::thread_pool writer_{4};
  std::mutex writeMu_;  // never held together with mu_
  std::map<std::string, PendingSave> pending_;

  mutable std::mutex mu_;
  std::map<std::string, Slot> nodes_;
  std::string controllerStatePath_;
};

}  // namespace korvo::relay
