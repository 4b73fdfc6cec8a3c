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
#include "relay/relay_events.h"

namespace korvo::relay {
namespace {

constexpr const char* kTempPattern = ".relay-state-*";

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
    anyEntry = true;
    struct stat st {};
    if (::stat((dir + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (name.ends_with(".json")) names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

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
  if (id.empty() || id.size() > 128 || id.front() == '.') return std::nullopt;
  if (!std::all_of(id.begin(), id.end(), safeNodeChar)) return std::nullopt;
  return std::string(id) + ".json";
}

RelayState::RelayState(std::string statePath, std::function<Time()> clock, FileLayer& files)
    : statePath_(isSpaceText(statePath) ? std::string() : std::move(statePath)),
      clock_(std::move(clock)),
      files_(files) {
  load();
  normalize();
}

RelayState::~RelayState() { writer_.join(); }

void RelayState::setControllerStatePath(std::string_view path) {
  std::lock_guard lock(mu_);
  controllerStatePath_ = std::string(trimSpace(path));
}

std::optional<RelayNode> RelayState::node(const std::string& nodeID) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(nodeID);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

std::size_t RelayState::size() const {
  std::lock_guard lock(mu_);
  return nodes_.size();
}

RelayState::Totals RelayState::totals() const {
  std::lock_guard lock(mu_);
  Totals t;
  for (const auto& [id, n] : nodes_) {
    t.outboxEvents += n.Outbox.size();
    t.desiredMessages += n.Desired.size();
  }
  return t;
}

bool RelayState::validCredential(const std::string& nodeID, std::string_view credential) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(nodeID);
  if (it == nodes_.end()) return false;
  const std::string& stored = it->second.ConnectionToken;
  if (stored.empty() || credential.empty() || stored.size() != credential.size()) return false;
  // Every byte is looked at, whatever the first difference.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    diff |= static_cast<unsigned char>(stored[i] ^ credential[i]);
  }
  return diff == 0;
}

void RelayState::touch(const std::string& nodeID) {
  std::lock_guard lock(mu_);
  if (auto it = nodes_.find(nodeID); it != nodes_.end()) it->second.UpdatedAt = clock_();
}

net::Task<void> RelayState::enrolled(std::string nodeID, std::string token, std::int64_t epoch,
                                     std::string controllerNodeID) {
  {
    std::lock_guard lock(mu_);
    RelayNode& n = nodes_[nodeID];
    n.NodeID = nodeID;
    n.ConnectionToken = std::move(token);
    n.AssignmentEpoch = epoch;
    n.ControllerNodeID = std::move(controllerNodeID);
    n.UpdatedAt = clock_();
  }
  (void)co_await save(nodeID);
}

net::Task<void> RelayState::forget(std::string nodeID) {
  {
    std::lock_guard lock(mu_);
    nodes_.erase(nodeID);
  }
  (void)co_await save(nodeID);
}

net::Task<Result<PersistedEvent>> RelayState::persistEvent(std::string nodeID,
                                                           std::string message) {
  return persistEvent(std::move(nodeID), ensureRelayEvent(std::move(message)));
}

net::Task<Result<PersistedEvent>> RelayState::persistEvent(std::string nodeID, RelayEvent event) {
  PersistedEvent out{std::move(event.message), event.durable, false};
  if (!event.durable) co_return out;
  bool stored = false;
  std::optional<Error> full;
  {
    std::lock_guard lock(mu_);
    if (auto it = nodes_.find(nodeID); it != nodes_.end()) {
      auto& box = it->second.Outbox;
      const bool known = std::any_of(box.begin(), box.end(), [&](const std::string& e) {
        return relayEventID(e) == event.eventID;
      });
      if (!known && box.size() >= kRelayQueueLimit) {
        full = Error("Relay Outbox is full (" + std::to_string(box.size()) + " events)");
      } else if (!known) {
        box.push_back(out.message);
        it->second.UpdatedAt = clock_();
        stored = true;
      }
    }
  }
  if (full) co_return fail(*full);
  // A repeat stored by another session may not be on disk yet; it is then
  // written (or fails) with the next write of the node.
  bool due = stored;
  if (!due) {
    std::lock_guard lock(writeMu_);
    due = pending_.contains(nodeID);
  }
  if (!due) co_return out;
  auto saved = co_await save(nodeID);
  if (!saved) {
    // What the file does not hold is not kept: the node sends it again.
    if (stored) {
      std::lock_guard lock(mu_);
      if (auto it = nodes_.find(nodeID); it != nodes_.end()) {
        std::erase_if(it->second.Outbox,
                      [&](const std::string& e) { return relayEventID(e) == event.eventID; });
      }
    }
    co_return fail(saved.error());
  }
  out.stored = stored;
  co_return out;
}

bool RelayState::acknowledge(const std::string& nodeID, const std::string& eventID) {
  {
    std::lock_guard lock(mu_);
    auto it = nodes_.find(nodeID);
    if (it == nodes_.end()) return false;
    const auto removed = std::erase_if(
        it->second.Outbox, [&](const std::string& e) { return relayEventID(e) == eventID; });
    if (removed == 0) return false;
    it->second.UpdatedAt = clock_();
  }
  saveLater(nodeID);
  return true;
}

std::optional<std::vector<std::string>> RelayState::outbox(const std::string& nodeID) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(nodeID);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.Outbox;
}

bool RelayState::cacheDesired(const std::string& nodeID, const std::string& message) {
  if (auto key = desiredCacheKey(message); !key || key->key.empty()) return false;
  {
    std::lock_guard lock(mu_);
    auto it = nodes_.find(nodeID);
    if (it == nodes_.end()) return false;
    auto& desired = it->second.Desired;
    desired.push_back(message);
    desired = compactDesiredMessages(desired);
    it->second.UpdatedAt = clock_();
  }
  saveLater(nodeID);
  return true;
}

net::Task<void> RelayState::saved(std::string nodeID) { (void)co_await save(std::move(nodeID)); }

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
  if (auto it = nodes_.find(nodeID); it != nodes_.end()) {
    JsonWriter w;
    encodeRecord(w, it->second);
    write.data = w.take();
  }
  return write;
}

net::Task<Result<void>> RelayState::save(std::string nodeID) {
  // Not a coroutine itself: the write runs on a writer thread and the
  // caller resumes on its own executor once it is done.
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result<void>)>(
      [this, nodeID = std::move(nodeID)](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        requestSave(nodeID, [executor, waiting](const Result<void>& result) {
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
    p.queued = false;
    p.running = true;
    waiters.swap(p.waiters);
  }
  NodeFileWrite write;
  {
    std::lock_guard lock(mu_);
    write = saveNodeLocked(nodeID);
  }
  const Result<void> result = writeNow(write);
  {
    std::lock_guard lock(writeMu_);
    auto it = pending_.find(nodeID);
    it->second.running = false;
    if (it->second.queued) {
      boost::asio::post(writer_, [this, nodeID] { runSave(nodeID); });
    } else {
      pending_.erase(it);
    }
  }
  for (const SaveDone& done : waiters) done(result);
}

Result<void> RelayState::writeNow(const NodeFileWrite& write) {
  if (write.path.empty()) return {};
  if (!write.data) {
    files_.remove(write.path);
    return {};
  }
  if (auto made = files_.mkdirAll(nodeDirectory(), 0700); !made) {
    log::warn("create relay state directory", {{"err", made.error()}});
    return fail(made.error());
  }
  if (auto saved = writeFileAtomic(write.path, *write.data, kTempPattern, files_); !saved) {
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
      if (!node || isSpaceText(node->NodeID)) continue;
      nodes_[node->NodeID] = std::move(*node);
    }
  }
  if (!nodes_.empty()) return;

  // The legacy single file: {"nodes": {"<id>": <record>, ...}}.
  auto text = readFile(statePath_);
  if (!text) return;
  auto doc = parseJson(*text, kMaxStoredJsonDepth);
  if (!doc || !doc->is_object()) return;
  const auto* nodes = doc->get_object().if_contains("nodes");
  if (nodes == nullptr || !nodes->is_object()) return;
  std::map<std::string, RelayNode> migrated;
  for (const auto& member : nodes->get_object()) {
    if (member.value().is_null()) continue;
    std::string_view raw;
    if (auto nodesText = rawMember(*text, "nodes", kMaxStoredJsonDepth); nodesText && *nodesText) {
      if (auto span = rawMember(**nodesText, member.key(), kMaxStoredJsonDepth); span && *span) {
        raw = **span;
      }
    }
    auto node = decodeRecord<RelayNode>(JsonNode{&member.value(), raw});
    if (!node) return;  // an unusable legacy file is ignored whole
    if (isSpaceText(node->NodeID)) node->NodeID = std::string(member.key());
    migrated[node->NodeID] = std::move(*node);
  }
  std::vector<NodeFileWrite> writes;
  {
    std::lock_guard lock(mu_);
    nodes_ = std::move(migrated);
    for (const auto& [id, n] : nodes_) writes.push_back(saveNodeLocked(id));
  }
  for (const auto& w : writes) (void)writeNow(w);
  if (listNodeFiles(dir, anyEntry) && anyEntry) std::remove(statePath_.c_str());
}

void RelayState::normalize() {
  std::vector<NodeFileWrite> writes;
  {
    std::lock_guard lock(mu_);
    bool outboxChanged = false;
    bool desiredChanged = false;
    for (auto& [id, n] : nodes_) {
      std::vector<std::string> outbox;
      for (std::string& entry : n.Outbox) {
        RelayEvent e = ensureRelayEvent(entry);
        if (!e.durable || e.message != entry) outboxChanged = true;
        if (e.durable) outbox.push_back(std::move(e.message));
      }
      n.Outbox = std::move(outbox);
      auto desired = compactDesiredMessages(n.Desired);
      if (desired.size() != n.Desired.size()) desiredChanged = true;
      n.Desired = std::move(desired);
    }
    if (!outboxChanged && !desiredChanged) return;
    for (const auto& [id, n] : nodes_) writes.push_back(saveNodeLocked(id));
  }
  for (const auto& w : writes) (void)writeNow(w);
}

}  // namespace korvo::relay
