#include "agent/command_ledger.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "agent/state.h"
#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"

namespace korvo::agent {

namespace {

constexpr const char* kTempPattern = ".agent-commands-*";
constexpr const char* kRunning = "running";

struct LedgerDisk {
  std::string manager;
  std::string nodeID;
  std::map<std::string, AgentCommandRecord> records;
};

Result<AgentCommandRecord> decodeRecord(const JsonNode& node) {
  AgentCommandRecord rec;
  JsonObjectReader r(node, "agentCommandRecord");
  r.text("command_id", rec.CommandID);
  r.text("fingerprint", rec.Fingerprint);
  r.text("action", rec.Action);
  r.text("status", rec.Status);
  r.text("result", rec.Result);
  r.text("session_id", rec.SessionID);
  r.time("updated_at", rec.UpdatedAt);
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return rec;
}

Result<LedgerDisk> decodeLedger(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc) return fail(doc.error());
  LedgerDisk d;
  JsonObjectReader r(JsonNode{&*doc, text}, "agentCommandLedgerDisk");
  r.text("manager", d.manager);
  r.text("node_id", d.nodeID);
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  if (!doc->is_object()) return d;
  const auto* records = doc->get_object().if_contains("records");
  if (records == nullptr || records->is_null()) return d;
  if (!records->is_object()) {
    return fail("json: cannot decode " + std::string(boost::json::to_string(records->kind())) +
                " into agentCommandLedgerDisk.records of type map");
  }
  for (const auto& member : records->get_object()) {
    auto rec = decodeRecord(JsonNode{&member.value(), {}});
    if (!rec) return fail(rec.error());
    d.records[std::string(member.key())] = std::move(*rec);
  }
  return d;
}

std::string encodeLedger(const std::string& manager, const std::string& nodeID,
                         const std::map<std::string, AgentCommandRecord>& records) {
  JsonWriter w;
  w.beginObject();
  w.member("manager", manager);
  w.member("node_id", nodeID);
  if (!records.empty()) {
    w.key("records").beginObject();
    for (const auto& [id, rec] : records) {
      w.key(id).beginObject();
      w.member("command_id", rec.CommandID);
      w.member("fingerprint", rec.Fingerprint);
      w.member("action", rec.Action);
      w.member("status", rec.Status);
      if (!rec.Result.empty()) w.member("result", rec.Result);
      w.member("session_id", rec.SessionID);
      w.member("updated_at", formatRFC3339(rec.UpdatedAt));
      w.endObject();
    }
    w.endObject();
  }
  w.endObject();
  return w.take();
}

}  // namespace

std::string commandFingerprint(const protocol::Command& command) {
  std::string input;
  input.reserve(command.NodeID.size() + command.InstanceID.size() + command.Action.size() +
                command.Payload.size() + 3);
  input.append(command.NodeID).push_back('\0');
  input.append(command.InstanceID).push_back('\0');
  input.append(command.Action).push_back('\0');
  input.append(command.Payload);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // SHA-256 of an in-memory buffer fails only when OpenSSL cannot run at
  // all, and then no command can be trusted anyway: an empty fingerprint
  // matches no stored one.
  if (EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return hexEncode(std::span<const std::uint8_t>(digest.data(), size));
}

AgentCommandLedger::AgentCommandLedger(std::string path, std::string manager, std::string nodeID,
                                       std::string sessionID, FileLayer& files,
                                       std::function<Time()> clock)
    : path_(std::move(path)),
      session_id_(std::move(sessionID)),
      files_(files),
      clock_(std::move(clock)),
      manager_(std::move(manager)),
      node_id_(std::move(nodeID)) {}

Result<AgentCommandLedger::Opened> AgentCommandLedger::open(
    const std::string& path, const std::string& manager, const std::string& nodeID,
    const std::string& sessionID, FileLayer& files, std::function<Time()> clock) {
  std::shared_ptr<AgentCommandLedger> ledger(
      new AgentCommandLedger(path, manager, nodeID, sessionID, files, std::move(clock)));
  // Not yet shared with anyone; the lock only satisfies the *Locked contracts.
  std::lock_guard lock(ledger->mu_);
  auto saved = [&]() -> Opened {
    Opened opened{ledger, std::nullopt};
    if (auto r = ledger->saveLocked(); !r) opened.saveError = r.error();
    return opened;
  };

  auto text = readFile(path);
  if (!text) {
    if (isNotFound(text.error())) return saved();
    return fail(text.error());
  }
  auto disk = decodeLedger(*text);
  if (!disk) return fail(disk.error().wrap("decode Agent command ledger"));
  if (disk->manager != manager || disk->nodeID != nodeID) {
    if (auto moved = isolateAgentStateFile(path, "command-ledger", ledger->clock_()); !moved) {
      return fail(moved.error());
    }
    return saved();
  }
  ledger->records_ = std::move(disk->records);
  ledger->pruneLocked(ledger->clock_());
  if (ledger->records_.size() > kMaxRecords) {
    return fail("Agent command ledger has " + std::to_string(ledger->records_.size()) +
                " records after pruning; limit is " + std::to_string(kMaxRecords));
  }
  return saved();
}

Result<std::pair<BeginOutcome, AgentCommandRecord>> AgentCommandLedger::begin(
    const protocol::Command& command) {
  if (isSpaceText(command.ID)) return fail("command ID is required");
  const std::string fingerprint = commandFingerprint(command);

  std::lock_guard lock(mu_);
  if (auto it = records_.find(command.ID); it != records_.end()) {
    AgentCommandRecord& rec = it->second;
    if (rec.Fingerprint != fingerprint) {
      return fail("command " + command.ID + " was replayed with different content");
    }
    if (rec.terminal()) return std::pair{BeginOutcome::Answer, rec};
    if (rec.SessionID == session_id_) return std::pair{BeginOutcome::Wait, rec};
    // Left running by an earlier process, which may or may not have changed
    // the host: never run it again. On a failed save the record stays
    // "failed" here; the file still says "running", and the next process
    // settles it the same way.
    rec.Status = "failed";
    rec.Result = std::string(kCommandRestartedResult);
    rec.SessionID = session_id_;
    rec.UpdatedAt = clock_();
    if (auto r = saveLocked(); !r) return fail(r.error());
    return std::pair{BeginOutcome::Answer, rec};
  }

  const Time now = clock_();
  pruneLocked(now);
  if (records_.size() >= kMaxRecords) {
    return fail("Agent command ledger is full (" + std::to_string(records_.size()) + " records)");
  }
  AgentCommandRecord rec{command.ID, fingerprint, command.Action, kRunning, "", session_id_, now};
  records_.emplace(command.ID, rec);
  if (auto r = saveLocked(); !r) {
    records_.erase(command.ID);
    return fail(r.error());
  }
  return std::pair{BeginOutcome::Execute, rec};
}

Result<void> AgentCommandLedger::complete(const protocol::Command& command, std::string_view status,
                                          std::string_view result) {
  if (status != "succeeded" && status != "failed") {
    return fail("command ledger result must be succeeded or failed");
  }
  const std::string fingerprint = commandFingerprint(command);

  std::lock_guard lock(mu_);
  auto it = records_.find(command.ID);
  if (it == records_.end() || it->second.Fingerprint != fingerprint) {
    return fail("command ledger record is missing or does not match");
  }
  AgentCommandRecord& rec = it->second;
  if (rec.terminal()) {
    if (rec.Status == status && rec.Result == result) return {};
    return fail("command ledger already contains a different terminal result");
  }
  const AgentCommandRecord previous = rec;
  rec.Status = status;
  rec.Result = result;
  rec.UpdatedAt = clock_();
  if (auto r = saveLocked(); !r) {
    rec = previous;
    return fail(r.error());
  }
  return {};
}

std::map<std::string, AgentCommandRecord> AgentCommandLedger::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

void AgentCommandLedger::pruneLocked(const Time& now) {
  const Time cutoff = now.add(-kRetention);
  std::erase_if(records_, [&](const auto& entry) {
    return entry.second.terminal() && entry.second.UpdatedAt < cutoff;
  });
  if (records_.size() <= kMaxRecords) return;

  // Over the limit with young records: drop terminal ones, oldest first.
  // Running records are never dropped, so the ledger may stay over.
  std::vector<std::map<std::string, AgentCommandRecord>::iterator> terminal;
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->second.terminal()) terminal.push_back(it);
  }
  std::sort(terminal.begin(), terminal.end(),
            [](const auto& a, const auto& b) { return a->second.UpdatedAt < b->second.UpdatedAt; });
  for (auto it : terminal) {
    if (records_.size() <= kMaxRecords) break;
    records_.erase(it);
  }
}

Result<void> AgentCommandLedger::saveLocked() {
  return saveAgentJSONFile(path_, encodeLedger(manager_, node_id_, records_), kTempPattern, files_);
}

}  // namespace korvo::agent
