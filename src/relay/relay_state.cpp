/*
 * Keeps a record for each node in memory, with its credential, queued events and cached desired
 * messages, and mirrors each record to a JSON file of its own. The constructor loads and repairs
 * the files; after that a change is made under mu_, and a save is asked for once that lock is
 * released. Saves pass through a table guarded by writeMu_ to writer_, where runSave copies the
 * record under mu_ and writes it without holding a lock. The two locks are taken one after the
 * other, not nested. Writes of one node do not overlap, and changes that arrive during a write
 * share the next one.
 */
#include "relay/relay_state.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/logger.h"
#include "base/strings.h"
#include "protocol/events.h"
#include "protocol/message_types.h"
#include "relay/relay_events.h"

namespace korvo::relay {
namespace {

// Shared by writeNow, which creates temporary files from it, and load, which removes leftovers by
// the part before the "*". safeNodeFileName refuses a leading ".", so no node file can match that
// prefix.
constexpr const char* kTempPattern = ".relay-state-*";

// Compares in constant time: every byte is looked at, whatever the first
// difference.
bool sameCredential(std::string_view stored, std::string_view credential) {
  // An empty stored token matches nothing, so a record without one authorizes nobody. Lengths are
  // compared first; the constant time holds for texts of equal length.
  if (stored.empty() || credential.empty() || stored.size() != credential.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // XOR gives 0 only for equal bytes, and OR keeps every bit once set: 'a' (0x61) against 'c'
    // (0x63) leaves 0x02 in diff, whatever follows.
    diff |= static_cast<unsigned char>(stored[i] ^ credential[i]);
  }
  return diff == 0;
}

template <typename Entries>
std::size_t bytesOf(const Entries& entries) {
  std::size_t n = 0;
  for (const auto& e : entries) n += e.size();
  return n;
}

// With "/" left out, an ID cannot name another directory. The ranges are spelled out so that the
// locale has no say in them.
bool safeNodeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Regular entries ending in ".json", in ascending name order; nothing when
// the directory cannot be listed.
std::optional<std::vector<std::string>> listNodeFiles(const std::string& dir, bool& anyEntry) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  anyEntry = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Set for any entry, even one that is skipped below, because load asks whether the directory
    // holds anything at all.
    anyEntry = true;
    struct stat st {};
    // stat follows links, so a link to a file is taken and a link to a directory is not. An entry
    // that cannot be examined is passed over.
    if (::stat((dir + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (name.ends_with(".json")) names.push_back(name);
  }
  ::closedir(d);
  // readdir gives no fixed order. Sorted, the outcome is the same at each start: if two files hold
  // the same node ID, the later name wins in load.
  std::sort(names.begin(), names.end());
  return names;
}

// Gives nothing both for text that is not JSON and for JSON that is no node record. load then
// skips the file and leaves it on disk.
std::optional<RelayNode> decodeNode(std::string_view text) {
  auto doc = parseJson(text, kMaxStoredJsonDepth);
  if (!doc) return std::nullopt;
  auto node = decodeRecord<RelayNode>(JsonNode{&*doc, text});
  if (!node) return std::nullopt;
  return std::move(*node);
}

}  // namespace

std::optional<std::string> safeNodeFileName(std::string_view nodeID) {
  const std::string_view id = trimSpace(nodeID);
  // " node-1 " gives "node-1.json"; "../x" and "a/b" give nothing. Refusing a leading "." also
  // rules out ".", ".." and the temporary names.
  if (id.empty() || id.size() > 128 || id.front() == '.') return std::nullopt;
  if (!std::all_of(id.begin(), id.end(), safeNodeChar)) return std::nullopt;
  return std::string(id) + ".json";
}

// Rebuilds what is derived from the queues. outboxIDs counts entries per event ID, so a loaded
// outbox with a repeat holds 2 for it. Needed after a queue is replaced as a whole; persistEvent
// and acknowledge adjust the values themselves.
void RelayState::Slot::index() {
  outboxIDs.clear();
  for (const OutboxEntry& e : node.Outbox) ++outboxIDs[e.eventID()];
  outboxBytes = bytesOf(node.Outbox);
  desiredBytes = bytesOf(node.Desired);
}

// A blank path becomes an empty one, which means memory only: load, requestSave and saveNodeLocked
// all stop at it.
RelayState::RelayState(std::string statePath, std::function<Time()> clock, FileLayer& files,
                       RelayLimits limits)
    : statePath_(isSpaceText(statePath) ? std::string() : std::move(statePath)),
      clock_(std::move(clock)),
      files_(files),
      limits_(limits) {
  // The order matters: normalize repairs what load has read and builds the index of each slot,
  // which load leaves empty.
  load();
  normalize();
}

// Waits for the writes already posted, including one that a running write posts as its successor.
// They use this object, so they must end before its members go.
RelayState::~RelayState() { writer_.join(); }

void RelayState::setControllerStatePath(std::string_view path) {
  std::lock_guard lock(mu_);
  // Only the path is kept. The file is read at each localControllerNodeID call, so it may appear
  // or change later.
  controllerStatePath_ = std::string(trimSpace(path));
}

std::optional<RelayNode> RelayState::node(const std::string& nodeID) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(nodeID);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.node;
}

std::size_t RelayState::size() const {
  std::lock_guard lock(mu_);
  return nodes_.size();
}

// Adds up the byte sums kept in each slot, so a scrape does not walk the queued messages while
// holding the lock.
RelayState::Totals RelayState::totals() const {
  std::lock_guard lock(mu_);
  Totals t;
  for (const auto& [id, slot] : nodes_) {
    t.outboxEvents += slot.node.Outbox.size();
    t.desiredMessages += slot.node.Desired.size();
    t.outboxBytes += slot.outboxBytes;
    t.desiredBytes += slot.desiredBytes;
  }
  return t;
}

bool RelayState::validCredential(const std::string& nodeID, std::string_view credential) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(nodeID);
  return it != nodes_.end() && sameCredential(it->second.node.ConnectionToken, credential);
}

std::optional<NodeIdentity> RelayState::authorize(const std::string& nodeID,
                                                  std::string_view credential, bool touch) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(nodeID);
  if (it == nodes_.end()) return std::nullopt;
  RelayNode& n = it->second.node;
  if (!sameCredential(n.ConnectionToken, credential)) return std::nullopt;
  // Changes memory only and asks for no save, so a heartbeat costs no disk write; the new time
  // reaches the file with the node's next save.
  if (touch) n.UpdatedAt = clock_();
  // Copies the identity alone, so the caller can go on without the lock and without a copy of the
  // queues.
  return NodeIdentity{n.NodeID, n.ConnectionToken, n.AssignmentEpoch, n.ControllerNodeID};
}

std::vector<DesiredEntry> RelayState::desired(const std::string& nodeID) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(nodeID);
  if (it == nodes_.end()) return {};
  return it->second.node.Desired;
}

net::Task<void> RelayState::enrolled(std::string nodeID, std::string token, std::int64_t epoch,
                                     std::string controllerNodeID) {
  {
    std::lock_guard lock(mu_);
    // Creates the record or updates the one there. Only the fields below are replaced, so a node
    // that enrolls again keeps its outbox and desired cache.
    RelayNode& n = nodes_[nodeID].node;
    n.NodeID = nodeID;
    n.ConnectionToken = std::move(token);
    n.AssignmentEpoch = epoch;
    n.ControllerNodeID = std::move(controllerNodeID);
    n.UpdatedAt = clock_();
  }
  co_await saved(nodeID);
}

net::Task<void> RelayState::forget(std::string nodeID) {
  {
    std::lock_guard lock(mu_);
    nodes_.erase(nodeID);
  }
  // With the record gone, the save finds nothing under this ID, and writeNow removes the file.
  co_await saved(nodeID);
}

net::Task<bool> RelayState::forgetIfToken(std::string nodeID, std::string token) {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    auto it = nodes_.find(nodeID);
    // Compared and erased under one lock, so a node that has enrolled again with a new token since
    // the caller read the old one is kept.
    if (it != nodes_.end() && it->second.node.ConnectionToken == token) {
      nodes_.erase(it);
      removed = true;
    }
  }
  if (removed) co_await saved(nodeID);
  co_return removed;
}

net::Task<Result<PersistedEvent>> RelayState::persistEvent(std::string nodeID,
                                                           std::string message) {
  return persistEvent(std::move(nodeID), ensureRelayEvent(std::move(message)));
}

// Adds a durable event to the node's outbox and resumes after the disk write was tried. An event
// that is not durable, or whose node is unknown, comes back without being stored and without an
// error; a full outbox is an error.
net::Task<Result<PersistedEvent>> RelayState::persistEvent(std::string nodeID, RelayEvent event) {
  PersistedEvent out;
  out.durable = event.durable;
  if (!event.durable) {
    out.message = std::move(event.message);
    co_return out;
  }
  std::optional<Error> full;
  std::size_t events = 0, bytes = 0;
  // Taken now, because the message is moved into its entry further down.
  const std::size_t size = event.message.size();
  {
    std::lock_guard lock(mu_);
    if (auto it = nodes_.find(nodeID); it != nodes_.end()) {
      Slot& slot = it->second;
      auto& box = slot.node.Outbox;
      events = box.size();
      bytes = slot.outboxBytes;
      // A repeat is looked for before the bounds apply, so an event already queued is accepted
      // even when the outbox is full.
      const bool known = slot.outboxIDs.contains(event.eventID);
      const bool overBudget =
          limits_.outboxBytes > 0 && !box.empty() && slot.outboxBytes + size > limits_.outboxBytes;
      // With a budget of 100 bytes and 80 in use, an event of 30 is refused, since 110 is over. An
      // empty outbox takes even an event of 130, which would otherwise never fit. A budget of 0
      // sets no byte bound.
      if (!known && (box.size() >= kRelayQueueLimit || overBudget)) {
        full = Error("Relay Outbox is full (" + std::to_string(box.size()) + " events)");
      } else if (!known) {
        // The message itself becomes the entry: its bytes are shared from
        // here on and never copied to be kept.
        out.entry = OutboxEntry::withID(std::move(event.message), event.eventID);
        ++slot.outboxIDs[out.entry.eventID()];
        // acknowledge takes off e.size() for the same entry, so both must measure alike or the
        // total drifts.
        slot.outboxBytes += size;
        box.push_back(out.entry);
        slot.node.UpdatedAt = clock_();
        out.stored = true;
      }
    }
  }
  // An event that was not added still has its text here, which goes back to the caller. A stored
  // one is reached through out.entry.
  if (!out.stored) out.message = std::move(event.message);
  if (full) {
    log::warn("relay outbox full", {{"node_id", nodeID},
                                    {"events", events},
                                    {"bytes", bytes},
                                    {"event_bytes", size},
                                    {"byte_budget", limits_.outboxBytes}});
    co_return fail(*full);
  }
  const bool stored = out.stored;
  // A repeat stored by another session may not be on disk yet; it is then
  // written with the next write of the node.
  bool due = stored;
  if (!due) {
    // This lock must end before saved runs, because requestSave takes writeMu_ again.
    std::lock_guard lock(writeMu_);
    // An entry in pending_ means a write is queued or running, so the file may lag behind memory.
    due = pending_.contains(nodeID);
  }
  // A failed write is logged by the writer; memory stays as changed and
  // the node's next save writes it again.
  if (due) co_await saved(nodeID);
  co_return out;
}

bool RelayState::acknowledge(const std::string& nodeID, const std::string& eventID) {
  {
    std::lock_guard lock(mu_);
    auto it = nodes_.find(nodeID);
    if (it == nodes_.end()) return false;
    Slot& slot = it->second;
    auto known = slot.outboxIDs.find(eventID);
    if (known == slot.outboxIDs.end()) return false;
    slot.outboxIDs.erase(known);
    // The ID's count was erased whole, so every entry with that ID must go too. The predicate runs
    // once per entry, which is why it can take off the bytes as it goes.
    std::erase_if(slot.node.Outbox, [&](const OutboxEntry& e) {
      if (e.eventID() != eventID) return false;
      slot.outboxBytes -= e.size();
      return true;
    });
    slot.node.UpdatedAt = clock_();
  }
  // The caller does not wait for the disk. If the process ends before the write, the event is
  // still in the file and is back in the outbox after a restart.
  saveLater(nodeID);
  return true;
}

// Nothing for an unknown node, as distinct from an empty outbox; desired returns an empty list in
// both cases.
std::optional<std::vector<OutboxEntry>> RelayState::outbox(const std::string& nodeID) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(nodeID);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.node.Outbox;
}

bool RelayState::cacheDesired(const std::string& nodeID, std::string_view message) {
  // Decoded here, once, outside the lock.
  DesiredEntry entry = DesiredEntry::fromText(std::string(message));
  // A message without a cache key is not kept, and the caller learns it from the false.
  if (entry.cacheKey().empty()) return false;
  std::size_t dropped = 0, bytes = 0;
  {
    std::lock_guard lock(mu_);
    auto it = nodes_.find(nodeID);
    if (it == nodes_.end()) return false;
    Slot& slot = it->second;
    // Counts the new entry as well. With the cache at its limit L this is L + 1: one entry dropped
    // leaves L and stays quiet, while three dropped leave L - 2, below the limit, so the byte
    // budget was at work.
    const std::size_t before = slot.node.Desired.size() + 1;
    const std::size_t byBounds =
        addDesired(slot.node.Desired, std::move(entry), limits_.desiredBytes);
    // Counted anew, since adding one message can also push others out.
    slot.desiredBytes = bytesOf(slot.node.Desired);
    slot.node.UpdatedAt = clock_();
    // Only what the byte budget pushed out is worth a word: the count
    // bound is the cache's ordinary shape.
    if (byBounds > 0 && before - byBounds < kRelayQueueLimit) {
      dropped = byBounds;
      bytes = slot.desiredBytes;
    }
  }
  if (dropped > 0) {
    log::warn("relay desired cache over its byte budget", {{"node_id", nodeID},
                                                           {"dropped", dropped},
                                                           {"bytes", bytes},
                                                           {"byte_budget", limits_.desiredBytes}});
  }
  saveLater(nodeID);
  return true;
}

net::Task<void> RelayState::saved(std::string nodeID) { (void)co_await save(std::move(nodeID)); }

// Each failure, from no path set to a member of another type, gives an empty ID, which health
// reports as not ready if controller state is configured. The file is read without the lock.
std::string RelayState::localControllerNodeID() const {
  std::string path;
  {
    std::lock_guard lock(mu_);
    path = controllerStatePath_;
  }
  if (path.empty()) return {};
  auto text = readFile(path);
  if (!text) return {};
  auto doc = parseJson(*text);
  if (!doc || !doc->is_object()) return {};
  const auto* id = doc->get_object().if_contains("node_id");
  if (id == nullptr || !id->is_string()) return {};
  return std::string(trimSpace(id->get_string()));
}

// The caller holds mu_. The result says what to do: an empty path means nothing, a path without a
// record means remove the file, and a path with a record means write it.
NodeFileWrite RelayState::saveNodeLocked(const std::string& nodeID) {
  NodeFileWrite write;
  if (statePath_.empty()) return write;
  auto name = safeNodeFileName(nodeID);
  if (!name) {
    log::warn("refusing to persist relay state for an unsafe node ID", {{"node_id", nodeID}});
    return write;
  }
  write.nodeID = std::string(trimSpace(nodeID));
  write.path = nodeDirectory() + "/" + *name;
  if (auto it = nodes_.find(nodeID); it != nodes_.end()) write.record = it->second.node;
  return write;
}

net::Task<Result<void>> RelayState::save(std::string nodeID) {
  // Not a coroutine itself: the write runs on a writer thread and the
  // caller resumes on its own executor once it is done.
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result<void>)>(
      [this, nodeID = std::move(nodeID)](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        // The handler can only be moved. Held by a shared pointer, the callback around it can be
        // copied.
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        requestSave(nodeID, [executor, waiting](const Result<void>& result) {
          // Posted even when requestSave answers at once for lack of a path, so the coroutine does
          // not resume inside its own initiation.
          boost::asio::post(executor, [waiting, result] { std::move (*waiting)(result); });
        });
      },
      boost::asio::use_awaitable);
}

void RelayState::requestSave(const std::string& nodeID, SaveDone done) {
  if (statePath_.empty()) {
    if (done) done(Result<void>{});
    return;
  }
  std::lock_guard lock(writeMu_);
  PendingSave& p = pending_[nodeID];
  if (done) p.waiters.push_back(std::move(done));
  // The queued write has not copied the record yet, so it will include this change, and the caller
  // only joins its waiters. With one write running, two further changes lead to a single second
  // write.
  if (p.queued) return;
  p.queued = true;
  // A running write posts the next one when it ends.
  if (!p.running) boost::asio::post(writer_, [this, nodeID] { runSave(nodeID); });
}

void RelayState::runSave(const std::string& nodeID) {
  std::vector<SaveDone> waiters;
  {
    std::lock_guard lock(writeMu_);
    PendingSave& p = pending_[nodeID];
    // Cleared, and the waiters taken, before the record is copied. A change made after the copy
    // then queues another write, and each waiter taken here made its change before the copy.
    p.queued = false;
    p.running = true;
    waiters.swap(p.waiters);
  }
  NodeFileWrite write;
  {
    std::lock_guard lock(mu_);
    // The copy is made under the lock and the disk write comes after it, so a slow disk holds up
    // no request.
    write = saveNodeLocked(nodeID);
  }
  const Result<void> result = writeNow(write);
  {
    std::lock_guard lock(writeMu_);
    auto it = pending_.find(nodeID);
    // The entry is still there: only runSave erases it, and a node has one runSave at a time.
    it->second.running = false;
    if (it->second.queued) {
      boost::asio::post(writer_, [this, nodeID] { runSave(nodeID); });
    } else {
      pending_.erase(it);
    }
  }
  // Called with no lock held, so a callback may ask for another save.
  for (const SaveDone& done : waiters) done(result);
}

Result<void> RelayState::writeNow(const NodeFileWrite& write) {
  // Nothing to write is a success: either there is no state path, or the node ID cannot be a file
  // name, which was logged already.
  if (write.path.empty()) return {};
  if (!write.record) {
    // The outcome is not looked at, since the node may never have had a file.
    files_.remove(write.path);
    return {};
  }
  // The queues' bytes go to the file from where they are.
  JsonWriter w = JsonWriter::collectingPieces();
  encodeRecord(w, *write.record);
  // The pieces refer to bytes of the record and the writer, so both must stay alive until the file
  // is written.
  const std::vector<std::string_view> pieces = w.pieces();
  // Made before each write, so a directory removed while running comes back. Mode 0700 keeps it to
  // its owner.
  if (auto made = files_.mkdirAll(nodeDirectory(), 0700); !made) {
    log::warn("create relay state directory", {{"err", made.error()}});
    return fail(made.error());
  }
  if (auto saved = writeFileAtomic(write.path, pieces, kTempPattern, files_); !saved) {
    log::warn("persist relay node state", {{"node_id", write.nodeID}, {"err", saved.error()}});
    return fail(saved.error());
  }
  return {};
}

void RelayState::load() {
  if (statePath_.empty()) return;
  const std::string dir = nodeDirectory();
  // A crash while a node file was replaced leaves its temporary file; only
  // the start can remove it, before anything writes here again.
  const std::string_view tempPrefix(kTempPattern, std::string_view(kTempPattern).find('*'));
  if (const auto n = removeStaleTemporaryFiles(dir, {tempPrefix}); n > 0) {
    log::info("removed stale temporary files", {{"dir", dir}, {"count", n}});
  }
  bool anyEntry = false;
  if (auto names = listNodeFiles(dir, anyEntry)) {
    for (const std::string& name : *names) {
      auto text = readFile(dir + "/" + name);
      if (!text) continue;
      auto node = decodeNode(*text);
      // A damaged file costs only its own node; the others still load.
      if (!node || isSpaceText(node->NodeID)) continue;
      // The key is the ID inside the record, not the file name.
      nodes_[node->NodeID].node = std::move(*node);
    }
  }
  // The legacy single file is read when the directory yields no node, and
  // also while it is still there beside one: it is removed only once every
  // node it holds has its own file, so a migration cut short by a failed
  // write is finished by a later start instead of losing those nodes.
  const bool fromScratch = nodes_.empty();
  auto legacy = readLegacyNodes();
  if (!legacy) return;
  std::vector<NodeFileWrite> writes;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, n] : *legacy) {
      if (!fromScratch && nodes_.contains(id)) continue;  // its own file is newer
      nodes_[id].node = std::move(n);
      writes.push_back(saveNodeLocked(id));
    }
  }
  if (writes.empty() && !fromScratch) return;  // nothing left to migrate from it
  bool allWritten = true;
  // writeNow stands first so that it runs for each node, even after one has failed.
  for (const auto& w : writes) allWritten = writeNow(w).has_value() && allWritten;
  // writeNow counts an empty path as success, so allWritten alone does not prove that a file
  // exists; the directory must also hold an entry before the legacy file goes.
  if (allWritten && listNodeFiles(dir, anyEntry) && anyEntry) std::remove(statePath_.c_str());
}

// The legacy single file: {"nodes": {"<id>": <record>, ...}}; nothing when
// it is missing or unusable (an unusable file is ignored whole).
std::optional<std::map<std::string, RelayNode>> RelayState::readLegacyNodes() const {
  auto text = readFile(statePath_);
  if (!text) return std::nullopt;
  auto doc = parseJson(*text, kMaxStoredJsonDepth);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto* nodes = doc->get_object().if_contains("nodes");
  if (nodes == nullptr || !nodes->is_object()) return std::nullopt;
  std::map<std::string, RelayNode> migrated;
  for (const auto& member : nodes->get_object()) {
    if (member.value().is_null()) continue;
    std::string_view raw;
    // Finds the record's own text within the file, because the decoder takes the raw text along
    // with the parsed value. raw points into text and so must not outlive it.
    if (auto nodesText = rawMember(*text, "nodes", kMaxStoredJsonDepth); nodesText && *nodesText) {
      if (auto span = rawMember(**nodesText, member.key(), kMaxStoredJsonDepth); span && *span) {
        raw = **span;
      }
    }
    auto node = decodeRecord<RelayNode>(JsonNode{&member.value(), raw});
    if (!node) return std::nullopt;
    // A record that carries no ID takes the key it was stored under.
    if (isSpaceText(node->NodeID)) node->NodeID = std::string(member.key());
    migrated[node->NodeID] = std::move(*node);
  }
  return migrated;
}

void RelayState::normalize() {
  std::vector<NodeFileWrite> writes;
  {
    std::lock_guard lock(mu_);
    bool outboxChanged = false;
    bool desiredChanged = false;
    for (auto& [id, slot] : nodes_) {
      RelayNode& n = slot.node;
      std::vector<OutboxEntry> outbox;
      outbox.reserve(n.Outbox.size());
      for (OutboxEntry& entry : n.Outbox) {
        auto h = decodeRelayEventHeader(entry.text());
        // An entry is kept unchanged only if its header decodes, its type is durable and its ID is
        // well formed.
        if (h && protocol::isDurableEventType(h->type) &&
            protocol::isWellFormedEventID(h->eventID)) {
          outbox.push_back(std::move(entry));
          continue;
        }
        outboxChanged = true;
        // Any other entry goes through the same step as a new event: what comes out durable is
        // queued under the ID from that step, and the rest is dropped.
        RelayEvent e = ensureRelayEvent(std::string(entry.text()));
        if (e.durable)
          outbox.push_back(OutboxEntry::withID(std::move(e.message), std::move(e.eventID)));
      }
      n.Outbox = std::move(outbox);
      const std::size_t cached = n.Desired.size();
      n.Desired = compactDesired(std::move(n.Desired), limits_.desiredBytes);
      if (n.Desired.size() != cached) desiredChanged = true;
      // Done for every slot, changed or not, and so before the early return below: without it
      // totals would report no bytes and persistEvent would not know the loaded events.
      slot.index();
    }
    if (!outboxChanged && !desiredChanged) return;
    // One changed node is enough to have all of them written again.
    for (const auto& [id, slot] : nodes_) writes.push_back(saveNodeLocked(id));
  }
  // A failed write is logged in writeNow and does not stop the start; the repaired record stays in
  // memory.
  for (const auto& w : writes) (void)writeNow(w);
}

}  // namespace korvo::relay
