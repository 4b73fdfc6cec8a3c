// The state files, decoded from any text: the agent state, the command
// ledger and the relay's node record directly, and the event journal, the
// command ledger and the relay's node store through their files, as the
// programs read them at start.
//
// Decoding never crashes; what decodes, encoded and decoded again, is what
// it was (when its texts survive JSON: invalid UTF-8 is written as \ufffd),
// and a store opened again on the files it wrote holds what it held.
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/control/command_ledger.h"
#include "agent/control/journal.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_record.h"
#include "base/logger.h"
#include "base/times.h"
#include "fuzz_support.h"
#include "protocol/agent_state.h"
#include "relay/relay_events.h"
#include "relay/relay_state.h"

namespace {

using korvo::fuzz::check;
namespace agent = korvo::agent;
namespace relay = korvo::relay;
using korvo::JsonNode;

const korvo::Time kNow = korvo::Time::fromUnix(1797249600, 0);  // 2026-12-14T12:00:00Z
korvo::Time clock() { return kNow; }

// Scratch files need no flushing to disk; everything else is the real layer.
class ScratchFiles : public korvo::FileLayer {
 public:
  korvo::Result<void> fsync(int) override { return {}; }
  korvo::Result<void> fsyncDir(const std::string&) override { return {}; }
};

ScratchFiles& files() {
  static ScratchFiles f;
  return f;
}

const korvo::fuzz::ScratchRoot& scratch() {
  static const korvo::fuzz::ScratchRoot root("korvo-records-fuzz-");
  return root;
}

void writeText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

template <typename R>
std::string encoded(const R& record) {
  korvo::JsonWriter w;
  korvo::encodeRecord(w, record);
  return w.take();
}

template <typename R>
korvo::Result<R> decoded(const std::string& text) {
  auto doc = korvo::parseJson(text);
  if (!doc) return korvo::fail(doc.error());
  return korvo::decodeRecord<R>(JsonNode{&*doc, text});
}

// decode(encode(decode(x))) is decode(x). Invalid UTF-8 in a text comes
// back as U+FFFD, so for such input this holds from the second round on.
template <typename R, typename Same>
void checkRecord(std::string_view text, const boost::json::value& doc, Same same) {
  auto first = korvo::decodeRecord<R>(JsonNode{&doc, text});
  if (!first) return;
  auto second = decoded<R>(encoded(*first));
  check(second.has_value());
  auto third = decoded<R>(encoded(*second));
  check(third.has_value() && same(*second, *third));
  if (korvo::fuzz::validUTF8(text)) check(same(*first, *second));
}

void checkAgentState(std::string_view text) {
  using korvo::protocol::decodeAgentState;
  using korvo::protocol::encodeAgentState;
  auto first = decodeAgentState(text);
  if (!first) return;
  auto second = decodeAgentState(encodeAgentState(*first));
  check(second.has_value());
  auto third = decodeAgentState(encodeAgentState(*second));
  check(third.has_value() && *third == *second);
  if (korvo::fuzz::validUTF8(text)) check(*second == *first);
}

// A member's text as the decoders read it: "" when absent or null.
std::optional<std::string> textMember(const boost::json::value& doc, std::string_view key) {
  if (!doc.is_object()) return std::nullopt;
  const auto* v = doc.get_object().if_contains(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// The journal opened on the text, given one more event, and opened again:
// it holds what it held plus that event, and numbers on from it.
void checkJournal(std::string_view text, const boost::json::value& doc) {
  const auto manager = textMember(doc, "manager");
  const auto node = textMember(doc, "node_id");
  if (!manager || !node) return;
  const std::string path = scratch().path() + "/outbox.json";
  writeText(path, text);
  std::vector<std::string> held;
  std::string sent;
  {
    auto opened = agent::AgentEventJournal::open(path, *manager, *node, files(), clock);
    if (!opened) return;
    check(!opened->saveError);
    held = opened->journal->pending();
    auto event = opened->journal->enqueue({{"type", "\"command.accepted\""}});
    if (!event) return;  // full
    sent = *event;
  }
  // An identity that does not survive JSON belongs to nobody once written.
  if (!korvo::fuzz::survivesJson(*manager) || !korvo::fuzz::survivesJson(*node)) return;
  auto again = agent::AgentEventJournal::open(path, *manager, *node, files(), clock);
  check(again.has_value());
  held.push_back(sent);
  check(again->journal->pending() == held);

  const auto sequenceOf = [](std::string_view event) -> std::uint64_t {
    auto raw = korvo::rawMember(event, "sequence");
    check(raw && *raw);
    return std::stoull(std::string(**raw));
  };
  const std::uint64_t last = sequenceOf(sent);
  if (last == UINT64_MAX) return;
  auto next = again->journal->enqueue({{"type", "\"command.accepted\""}});
  if (next) check(sequenceOf(*next) == last + 1);
}

// The ledger opened on the text holds its records less the pruned ones, and
// opened again on the file it wrote, the same.
void checkLedger(std::string_view text, const boost::json::value& doc) {
  auto disk = korvo::decodeRecord<agent::AgentCommandLedgerDisk>(JsonNode{&doc, text});
  if (!disk) return;
  const std::string path = scratch().path() + "/commands.json";
  writeText(path, text);
  std::map<std::string, agent::AgentCommandRecord> held;
  {
    auto opened = agent::AgentCommandLedger::open(path, disk->Manager, disk->NodeID, "session-fuzz",
                                                  files(), clock);
    if (!opened) return;
    check(!opened->saveError);
    held = opened->ledger->records();
  }
  const korvo::Time cutoff = kNow.add(-agent::AgentCommandLedger::kRetention);
  std::erase_if(disk->Records,
                [&](const auto& e) { return e.second.terminal() && e.second.UpdatedAt < cutoff; });
  if (disk->Records.size() <= agent::AgentCommandLedger::kMaxRecords) check(held == disk->Records);

  if (!korvo::fuzz::validUTF8(text)) return;
  auto again = agent::AgentCommandLedger::open(path, disk->Manager, disk->NodeID, "session-fuzz",
                                               files(), clock);
  check(again.has_value());
  check(again->ledger->records() == held);
}

// The node IDs a relay store could hold after reading the text.
std::vector<std::string> candidateNodeIDs(std::string_view text, const boost::json::value& doc,
                                          bool legacy) {
  std::vector<std::string> ids;
  if (!legacy) {
    if (auto n = korvo::decodeRecord<relay::RelayNode>(JsonNode{&doc, text})) {
      ids.push_back(n->NodeID);
    }
    return ids;
  }
  const auto* nodes = doc.get_object().if_contains("nodes");
  if (nodes == nullptr || !nodes->is_object()) return ids;
  for (const auto& m : nodes->get_object()) {
    ids.emplace_back(m.key());
    if (auto n = korvo::decodeRecord<relay::RelayNode>(JsonNode{&m.value(), {}})) {
      ids.push_back(n->NodeID);
    }
  }
  return ids;
}

// A node the store writes to a file of its own: a safe ID that needs no
// trimming and that no other ID trims to.
bool ownFile(const std::string& id, const std::vector<std::string>& ids) {
  if (!relay::safeNodeFileName(id) || korvo::trimSpace(id) != id) return false;
  for (const auto& other : ids) {
    if (other != id && korvo::trimSpace(other) == id) return false;
  }
  return true;
}

// The relay store loaded from the text (a node file, or the legacy single
// file when the text has "nodes"), then loaded again from what it wrote.
void checkRelayStore(std::string_view text, const boost::json::value& doc) {
  const bool legacy = doc.is_object() && doc.get_object().contains("nodes");
  const auto ids = candidateNodeIDs(text, doc, legacy);
  const std::string statePath = scratch().path() + "/relay.json";
  if (legacy) {
    writeText(statePath, text);
  } else {
    std::filesystem::create_directories(statePath + ".d");
    const std::string name =
        !ids.empty() && ownFile(ids.front(), ids) ? ids.front() + ".json" : "node.json";
    writeText(statePath + ".d/" + name, text);
  }

  std::map<std::string, std::optional<relay::RelayNode>> held;
  {
    relay::RelayState store(statePath, clock, files());
    for (const auto& id : ids) held[id] = store.node(id);
  }
  if (!legacy && !ids.empty() && !korvo::isSpaceText(ids.front())) {
    // A node file is brought into shape: its outbox holds only durable
    // events with well-formed IDs, its desired cache is compacted.
    auto n = korvo::decodeRecord<relay::RelayNode>(JsonNode{&doc, text});
    const auto& got = held[ids.front()];
    check(n && got.has_value());
    check(got->ConnectionToken == n->ConnectionToken &&
          got->AssignmentEpoch == n->AssignmentEpoch && got->UpdatedAt == n->UpdatedAt &&
          got->ControllerNodeID == n->ControllerNodeID);
    check(got->Desired == relay::compactDesired(n->Desired));
    check(got->Outbox.size() <= n->Outbox.size());
    for (const auto& e : got->Outbox) check(!relay::relayEventID(e.text()).empty());
  }
  if (!korvo::fuzz::validUTF8(text)) return;
  relay::RelayState again(statePath, clock, files());
  for (const auto& id : ids) {
    if (ownFile(id, ids)) check(again.node(id) == held[id]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The relay store warns about the nodes it will not write.
  korvo::log::setDefaultLogger(std::make_shared<korvo::log::Logger>([](std::string_view) {}));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkAgentState(text);
  auto doc = korvo::parseJson(text);
  if (!doc) return 0;
  checkRecord<agent::AgentCommandLedgerDisk>(text, *doc, [](const auto& a, const auto& b) {
    return a.Manager == b.Manager && a.NodeID == b.NodeID && a.Records == b.Records;
  });
  checkRecord<relay::RelayNode>(text, *doc, [](const auto& a, const auto& b) { return a == b; });

  scratch().clear();
  checkJournal(text, *doc);
  checkLedger(text, *doc);
  checkRelayStore(text, *doc);
  scratch().clear();
  return 0;
}
