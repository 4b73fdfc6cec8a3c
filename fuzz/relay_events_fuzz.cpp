// What the relay reads from the messages it carries, on any bytes: the
// event-ID rewrite, the desired-state cache key and the cache compaction.
// Each line of the input is one message; a first line "*N" repeats the
// other lines N times, each "#" in them replaced by the copy's number, so
// that the cache limit is reached.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "fuzz_support.h"
#include "protocol/events.h"
#include "protocol/message_types.h"
#include "relay/relay_events.h"

namespace {

using korvo::fuzz::check;
namespace protocol = korvo::protocol;
namespace relay = korvo::relay;

constexpr std::string_view kDrawnID = "evt_0b8e5a7e-3c1f-4d2a-9b6e-2f4c8d1a7e90";
constexpr std::string_view kOtherID = "evt_ffffffff-ffff-4fff-bfff-ffffffffffff";

korvo::Result<std::string> drawnID() { return std::string(kDrawnID); }
korvo::Result<std::string> otherID() { return std::string(kOtherID); }
korvo::Result<std::string> noID() { return korvo::fail("no randomness"); }

// The member's value as the parser reads it: text, "" for null or absent,
// nothing for any other type.
std::optional<std::string> parsedText(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

void checkHeader(const std::string& message) {
  const auto header = relay::decodeRelayEventHeader(message);
  auto doc = korvo::parseJson(message);
  if (!doc || !doc->is_object()) return;
  // The scanner and the parser agree on every document the parser takes.
  const auto type = parsedText(doc->get_object(), "type");
  const auto id = parsedText(doc->get_object(), "event_id");
  check(header.has_value() == (type && id));
  if (header) check(header->type == *type && header->eventID == *id);
}

void checkRewrite(const std::string& message) {
  const relay::RelayEvent e = relay::ensureRelayEvent(message, drawnID);
  if (!e.durable) {
    check(e.message == message && e.eventID.empty());
  } else {
    // A durable event leaves with a well-formed ID that the message itself carries.
    check(protocol::isWellFormedEventID(e.eventID));
    check(korvo::relay::relayEventID(e.message) == e.eventID);
    const auto before = relay::decodeRelayEventHeader(message);
    const auto after = relay::decodeRelayEventHeader(e.message);
    check(before && after && protocol::isDurableEventType(after->type));
    check(before->type == after->type);
    if (e.message == message) {
      check(e.eventID == before->eventID);
    } else {
      check(e.eventID == kDrawnID);
      // Only event_id is written; every other member keeps its value.
      auto was = korvo::parseJson(message);
      auto now = korvo::parseJson(e.message);
      check(was && now && was->is_object() && now->is_object());
      if (korvo::fuzz::validUTF8(message)) {
        auto expected = was->get_object();
        expected["event_id"] = kDrawnID;
        check(expected == now->get_object());
      }
    }
    // Rewriting the rewritten message changes nothing, whatever ID would be drawn.
    const relay::RelayEvent again = relay::ensureRelayEvent(e.message, otherID);
    check(again.durable && again.message == e.message && again.eventID == e.eventID);
  }
  // Without an ID to give, nothing is rewritten.
  const relay::RelayEvent stuck = relay::ensureRelayEvent(message, noID);
  check(stuck.message == message);
  check(stuck.durable == (e.durable && e.message == message));
}

void checkKey(const std::string& message) {
  const auto key = relay::desiredCacheKey(message);
  if (!key || key->key.empty()) return;
  const std::string_view k = key->key;
  if (key->type == protocol::kTypeDesiredConfig) {
    check(k.starts_with("config:"));
  } else if (key->type == protocol::kTypeDesiredInstance) {
    check(k.starts_with("instance:") && k.size() > 9);
  } else if (key->type == protocol::kTypeDesiredSnapshot) {
    check(k == "snapshot");
  } else {
    check(key->type == protocol::kTypeDesiredExtensions && k.starts_with("extensions:") &&
          k.size() > 11);
  }
}

// The cache the header describes, from its rules alone: a message without a
// key is dropped, a later message of the same key replaces an earlier one, a
// snapshot replaces earlier snapshots and instance messages, and only the
// newest kRelayQueueLimit entries stay.
std::vector<std::string> expectedCache(const std::vector<std::string>& messages) {
  std::vector<std::optional<relay::DesiredKey>> keys;
  keys.reserve(messages.size());
  for (const auto& m : messages) {
    auto k = relay::desiredCacheKey(m);
    if (k && k->key.empty()) k.reset();
    keys.push_back(std::move(k));
  }
  std::vector<std::string> out;
  bool laterSnapshot = false;
  std::set<std::string> laterKeys;
  std::vector<std::size_t> keep;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (!keys[i]) continue;
    const auto& k = *keys[i];
    const bool replaced =
        laterKeys.contains(k.key) || (laterSnapshot && (k.type == protocol::kTypeDesiredSnapshot ||
                                                        k.type == protocol::kTypeDesiredInstance));
    if (!replaced) keep.push_back(i);
    laterKeys.insert(k.key);
    if (k.type == protocol::kTypeDesiredSnapshot) laterSnapshot = true;
  }
  if (keep.size() > relay::kRelayQueueLimit) keep.resize(relay::kRelayQueueLimit);
  for (std::size_t j = keep.size(); j-- > 0;) out.push_back(messages[keep[j]]);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lines = korvo::fuzz::split(text, '\n', 64);
  std::size_t repeat = 1;
  if (lines.size() > 1 && lines.front().starts_with("*")) {
    repeat = 0;
    for (char c : lines.front().substr(1)) {
      if (c < '0' || c > '9') break;
      repeat = std::min<std::size_t>(repeat * 10 + static_cast<std::size_t>(c - '0'), 2048);
    }
    lines.erase(lines.begin());
  }

  const std::string whole(text);
  checkHeader(whole);
  checkRewrite(whole);
  checkKey(whole);
  std::vector<std::string> messages;
  for (std::string_view line : lines) {
    const std::string m(line);
    if (lines.size() > 1) {
      checkHeader(m);
      checkRewrite(m);
      checkKey(m);
    }
    messages.push_back(m);
  }
  // Just past the cache limit: each message is parsed several times.
  const std::size_t copies =
      std::max<std::size_t>(1, std::min(repeat, 1040 / std::max<std::size_t>(1, messages.size())));
  std::vector<std::string> all;
  for (std::size_t r = 0; r < copies; ++r) {
    for (const std::string& m : messages) {
      std::string copy;
      for (char c : m) copy += c == '#' && copies > 1 ? std::to_string(r) : std::string(1, c);
      all.push_back(std::move(copy));
    }
  }

  const auto kept = relay::compactDesiredMessages(all);
  check(kept.size() <= all.size() && kept.size() <= relay::kRelayQueueLimit);
  check(kept == expectedCache(all));
  // The model implies the rest; checked directly where it costs little. At
  // most one entry per key, and a compacted cache compacts to itself.
  if (copies > 1) return 0;
  std::set<std::string> seen;
  for (const auto& m : kept) {
    const auto k = relay::desiredCacheKey(m);
    check(k && !k->key.empty() && seen.insert(k->key).second);
  }
  check(relay::compactDesiredMessages(kept) == kept);
  return 0;
}
