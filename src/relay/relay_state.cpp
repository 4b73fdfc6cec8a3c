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
  auto doc = parseJson(text);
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

RelayState::RelayState(std::string statePath, std::function<Time()> clock)
    : statePath_(isSpaceText(statePath) ? std::string() : std::move(statePath)),
      clock_(std::move(clock)) {
  load();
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
  NodeFileWrite write;
  {
    std::lock_guard lock(mu_);
    RelayNode& n = nodes_[nodeID];
    n.NodeID = nodeID;
    n.ConnectionToken = std::move(token);
    n.AssignmentEpoch = epoch;
    n.ControllerNodeID = std::move(controllerNodeID);
    n.UpdatedAt = clock_();
    write = saveNodeLocked(nodeID);
  }
  co_await commit(std::move(write));
}

net::Task<void> RelayState::forget(std::string nodeID) {
  NodeFileWrite write;
  {
    std::lock_guard lock(mu_);
    nodes_.erase(nodeID);
    write = saveNodeLocked(nodeID);
  }
  co_await commit(std::move(write));
}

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
  write.version = nextVersion_++;
  if (auto it = nodes_.find(nodeID); it != nodes_.end()) {
    JsonWriter w;
    encodeRecord(w, it->second);
    write.data = w.take();
  }
  return write;
}

net::Task<void> RelayState::commit(NodeFileWrite write) {
  // Not a coroutine itself: the write runs on the writer thread and the
  // caller resumes on its own executor once it is done.
  auto job = std::make_shared<const NodeFileWrite>(std::move(write));
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this, job](auto handler) {
        if (job->path.empty()) {
          boost::asio::post(std::move(handler));
          return;
        }
        boost::asio::post(writer_, [this, job, handler = std::move(handler)]() mutable {
          writeNow(*job);
          boost::asio::post(std::move(handler));
        });
      },
      boost::asio::use_awaitable);
}

void RelayState::writeNow(const NodeFileWrite& write) {
  if (write.path.empty()) return;
  // Writes may reach this thread out of the order in which the lock made
  // them; an older version of a node never replaces a newer one.
  {
    std::lock_guard lock(writtenMu_);
    auto& last = written_[write.nodeID];
    if (write.version < last) return;
    last = write.version;
  }
  if (!write.data) {
    std::remove(write.path.c_str());
    return;
  }
  if (auto made = realFiles().mkdirAll(nodeDirectory(), 0700); !made) {
    log::warn("create relay state directory", {{"err", made.error()}});
    return;
  }
  if (auto saved = writeFileAtomic(write.path, *write.data, kTempPattern); !saved) {
    log::warn("persist relay node state", {{"node_id", write.nodeID}, {"err", saved.error()}});
  }
}

void RelayState::load() {
  if (statePath_.empty()) return;
  const std::string dir = nodeDirectory();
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
  auto doc = parseJson(*text);
  if (!doc || !doc->is_object()) return;
  const auto* nodes = doc->get_object().if_contains("nodes");
  if (nodes == nullptr || !nodes->is_object()) return;
  std::map<std::string, RelayNode> migrated;
  for (const auto& member : nodes->get_object()) {
    if (member.value().is_null()) continue;
    std::string_view raw;
    if (auto nodesText = rawMember(*text, "nodes"); nodesText && *nodesText) {
      if (auto span = rawMember(**nodesText, member.key()); span && *span) raw = **span;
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
  for (const auto& w : writes) writeNow(w);
  if (listNodeFiles(dir, anyEntry) && anyEntry) std::remove(statePath_.c_str());
}

}  // namespace korvo::relay
