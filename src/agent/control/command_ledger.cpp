#include "agent/control/command_ledger.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "agent/control/state.h"
#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"

namespace korvo::agent {

namespace {

constexpr const char* kTempPattern = ".agent-commands-*";
constexpr const char* kRunning = "running";

Result<AgentCommandLedgerDisk> decodeLedger(std::string_view text) {
  auto doc = parseJson(text, kMaxStoredJsonDepth);
  if (!doc) return fail(doc.error());
  return decodeRecord<AgentCommandLedgerDisk>(JsonNode{&*doc, text});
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
      sessionID_(std::move(sessionID)),
      files_(files),
      clock_(std::move(clock)),
      disk_{std::move(manager), std::move(nodeID), {}} {}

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
  if (disk->Manager != manager || disk->NodeID != nodeID) {
    if (auto moved = isolateAgentStateFile(path, "command-ledger", ledger->clock_()); !moved) {
      return fail(moved.error());
    }
    return saved();
  }
  ledger->disk_.Records = std::move(disk->Records);
  ledger->pruneLocked(ledger->clock_());
  if (ledger->disk_.Records.size() > kMaxRecords) {
    return fail("Agent command ledger has " + std::to_string(ledger->disk_.Records.size()) +
                " records after pruning; limit is " + std::to_string(kMaxRecords));
  }
  return saved();
}

Result<std::pair<BeginOutcome, AgentCommandRecord>> AgentCommandLedger::begin(
    const protocol::Command& command) {
  if (isSpaceText(command.ID)) return fail("command ID is required");
  const std::string fingerprint = commandFingerprint(command);

  std::lock_guard lock(mu_);
  if (auto it = disk_.Records.find(command.ID); it != disk_.Records.end()) {
    AgentCommandRecord& rec = it->second;
    if (rec.Fingerprint != fingerprint) {
      return fail("command " + command.ID + " was replayed with different content");
    }
    if (rec.terminal()) return std::pair{BeginOutcome::Answer, rec};
    if (rec.SessionID == sessionID_) return std::pair{BeginOutcome::Wait, rec};
    // Left running by an earlier process, which may or may not have changed
    // the host: never run it again. On a failed save the record stays
    // "failed" here; the file still says "running", and the next process
    // settles it the same way.
    rec.Status = "failed";
    rec.Result = std::string(kCommandRestartedResult);
    rec.SessionID = sessionID_;
    rec.UpdatedAt = clock_();
    if (auto r = saveLocked(); !r) return fail(r.error());
    return std::pair{BeginOutcome::Answer, rec};
  }

  const Time now = clock_();
  pruneLocked(now);
  if (disk_.Records.size() >= kMaxRecords) {
    return fail("Agent command ledger is full (" + std::to_string(disk_.Records.size()) + " records)");
  }
  AgentCommandRecord rec{command.ID, fingerprint, command.Action, kRunning, "", sessionID_, now};
  disk_.Records.emplace(command.ID, rec);
  if (auto r = saveLocked(); !r) {
    disk_.Records.erase(command.ID);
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
  auto it = disk_.Records.find(command.ID);
  if (it == disk_.Records.end() || it->second.Fingerprint != fingerprint) {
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
  return disk_.Records;
}

void AgentCommandLedger::pruneLocked(const Time& now) {
  const Time cutoff = now.add(-kRetention);
  std::erase_if(disk_.Records, [&](const auto& entry) {
    return entry.second.terminal() && entry.second.UpdatedAt < cutoff;
  });
  if (disk_.Records.size() <= kMaxRecords) return;

  // Over the limit with young records: drop terminal ones, oldest first.
  // Running records are never dropped, so the ledger may stay over.
  std::vector<std::map<std::string, AgentCommandRecord>::iterator> terminal;
  for (auto it = disk_.Records.begin(); it != disk_.Records.end(); ++it) {
    if (it->second.terminal()) terminal.push_back(it);
  }
  std::sort(terminal.begin(), terminal.end(),
            [](const auto& a, const auto& b) { return a->second.UpdatedAt < b->second.UpdatedAt; });
  for (auto it : terminal) {
    if (disk_.Records.size() <= kMaxRecords) break;
    disk_.Records.erase(it);
  }
}

void AgentCommandLedger::retire() {
  std::lock_guard lock(mu_);
  retired_ = true;
}

Result<void> AgentCommandLedger::saveLocked() {
  if (retired_) return fail("Agent command ledger of node " + disk_.NodeID + " was replaced");
  // Built in a buffer kept across saves, as the journal does: a ledger of
  // thousands of records is a document of megabytes, saved twice per
  // command, and a fresh buffer each time left the allocator holding ever
  // larger freed blocks.
  JsonWriter w = JsonWriter::reusing(std::move(saveBuffer_));
  encodeRecord(w, disk_);
  saveBuffer_ = w.take();
  return saveAgentJSONFile(path_, saveBuffer_, kTempPattern, files_);
}

}  // namespace korvo::agent
