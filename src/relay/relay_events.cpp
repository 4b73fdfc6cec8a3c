#include "relay/relay_events.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <map>
#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "protocol/events.h"
#include "protocol/message_types.h"

namespace korvo::relay {
namespace {

// A text or null member's value; nothing for any other JSON type.
std::optional<std::string> textOrNull(std::string_view raw) {
  if (raw == "null") return std::string();
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
  auto v = parseJson(raw);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

std::optional<RelayEventHeader> decodeRelayEventHeader(std::string_view message) {
  auto members = rawMembers(message);
  if (!members || !*members) return std::nullopt;
  // A repeated member counts with its last value only, as the parsers of
  // the peers read it: an earlier value of another type does not count.
  std::optional<std::string_view> type, eventID;
  for (const auto& [name, raw] : **members) {
    if (name == "type") type = raw;
    if (name == "event_id") eventID = raw;
  }
  RelayEventHeader h;
  for (auto [raw, target] : {std::pair{type, &h.type}, std::pair{eventID, &h.eventID}}) {
    if (!raw) continue;
    auto text = textOrNull(*raw);
    if (!text) return std::nullopt;
    *target = std::move(*text);
  }
  return h;
}

std::string relayEventID(std::string_view message) {
  auto h = decodeRelayEventHeader(message);
  if (!h || !protocol::isWellFormedEventID(h->eventID)) return {};
  return std::move(h->eventID);
}

std::string relayAcknowledgementID(std::string_view message) {
  auto h = decodeRelayEventHeader(message);
  if (!h || h->type != protocol::kTypeEventAck || !protocol::isWellFormedEventID(h->eventID)) {
    return {};
  }
  return std::move(h->eventID);
}

RelayEvent ensureRelayEvent(std::string message,
                            const std::function<Result<std::string>()>& newID) {
  RelayEvent out;
  auto h = decodeRelayEventHeader(message);
  if (!h || !protocol::isDurableEventType(h->type)) {
    out.message = std::move(message);
    return out;
  }
  if (protocol::isWellFormedEventID(h->eventID)) {
    out.message = std::move(message);
    out.eventID = std::move(h->eventID);
    out.durable = true;
    return out;
  }
  // The scanner accepts a little more than the parser (it does not check
  // the text of numbers), so the whole message is parsed once as well.
  auto members = rawMembers(message);
  auto id = newID();
  if (!members || !*members || !parseJson(message) || !id) {
    out.message = std::move(message);
    return out;
  }
  JsonFields fields;
  for (const auto& [name, raw] : **members) {
    std::string value;
    appendCompactJson(value, raw);
    fields[name] = std::move(value);
  }
  fields["event_id"] = jsonString(*id);
  out.message = encodeFields(fields);
  out.eventID = std::move(*id);
  out.durable = true;
  return out;
}

RelayEvent ensureRelayEvent(std::string message) {
  return ensureRelayEvent(std::move(message), protocol::newEventID);
}

std::optional<DesiredKey> desiredCacheKey(std::string_view message) {
  auto doc = parseJson(message);
  if (!doc || !doc->is_object()) return std::nullopt;
  const JsonNode root{&*doc, message};
  // Each nested object is read only for its one or two members; a wrong
  // type anywhere among them fails the whole decoding.
  struct Nested {
    bool present = false;
    std::string instanceID;
    std::int64_t generation = 0;
  };
  const auto nested = [](const boost::json::value* v, std::string_view idKey,
                         bool withGeneration) -> std::optional<Nested> {
    Nested n;
    if (v == nullptr || v->is_null()) return n;
    if (!v->is_object()) return std::nullopt;
    n.present = true;
    JsonObjectReader r(JsonNode{v, {}}, "desired");
    r.text(idKey, n.instanceID);
    if (withGeneration) r.int64("generation", n.generation);
    if (!r.finish()) return std::nullopt;
    return n;
  };
  DesiredKey out;
  JsonObjectReader r(root, "desired");
  r.text("type", out.type);
  if (!r.finish()) return std::nullopt;
  const auto& obj = doc->get_object();
  const auto instance = nested(obj.if_contains("instance"), "id", false);
  const auto config = nested(obj.if_contains("config"), "instance_id", true);
  const auto extensions = nested(obj.if_contains("extensions"), "instance_id", false);
  if (!instance || !config || !extensions) return std::nullopt;

  if (out.type == protocol::kTypeDesiredConfig) {
    if (config->present && !config->instanceID.empty() && config->generation > 0) {
      out.key = "config:" + config->instanceID + ":" + std::to_string(config->generation);
    }
  } else if (out.type == protocol::kTypeDesiredInstance) {
    if (instance->present && !instance->instanceID.empty()) {
      out.key = "instance:" + instance->instanceID;
    }
  } else if (out.type == protocol::kTypeDesiredSnapshot) {
    out.key = "snapshot";
  } else if (out.type == protocol::kTypeDesiredExtensions) {
    if (extensions->present && !extensions->instanceID.empty()) {
      out.key = "extensions:" + extensions->instanceID;
    }
  }
  return out;
}

OutboxEntry OutboxEntry::fromText(std::string text) {
  std::string id = relayEventID(text);
  return withID(std::move(text), std::move(id));
}

OutboxEntry OutboxEntry::withID(std::string text, std::string eventID) {
  return OutboxEntry(Item{std::move(text), std::move(eventID), {}, {}});
}

DesiredEntry DesiredEntry::fromText(std::string text) {
  auto key = desiredCacheKey(text);
  return withKey(std::move(text), key.value_or(DesiredKey{}));
}

DesiredEntry DesiredEntry::withKey(std::string text, DesiredKey key) {
  return DesiredEntry(Item{std::move(text), {}, std::move(key.key), std::move(key.type)});
}

namespace {

// Removes what `e` supersedes: entries of its key and, for a snapshot,
// every snapshot and instance message.
void supersede(std::vector<DesiredEntry>& kept, const DesiredEntry& e) {
  const bool snapshot = e.type() == protocol::kTypeDesiredSnapshot;
  std::erase_if(kept, [&](const DesiredEntry& k) {
    return k.cacheKey() == e.cacheKey() ||
           (snapshot && (k.type() == protocol::kTypeDesiredSnapshot ||
                         k.type() == protocol::kTypeDesiredInstance));
  });
}

// Keeps the newest entries that fit both bounds; the newest of all always.
std::size_t trim(std::vector<DesiredEntry>& kept, std::size_t byteBudget) {
  std::size_t first = kept.size() > kRelayQueueLimit ? kept.size() - kRelayQueueLimit : 0;
  if (byteBudget > 0 && !kept.empty()) {
    std::size_t bytes = kept.back().size();
    std::size_t i = kept.size() - 1;
    while (i > first && bytes + kept[i - 1].size() <= byteBudget) bytes += kept[--i].size();
    first = i;
  }
  kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(first));
  return first;
}

}  // namespace

std::vector<DesiredEntry> compactDesired(std::vector<DesiredEntry> entries,
                                         std::size_t byteBudget) {
  std::vector<DesiredEntry> kept;
  kept.reserve(entries.size());
  for (DesiredEntry& e : entries) {
    if (e.cacheKey().empty()) continue;
    supersede(kept, e);
    kept.push_back(std::move(e));
  }
  trim(kept, byteBudget);
  return kept;
}

std::size_t addDesired(std::vector<DesiredEntry>& cache, DesiredEntry entry,
                       std::size_t byteBudget) {
  if (entry.cacheKey().empty()) return 0;
  supersede(cache, entry);
  cache.push_back(std::move(entry));
  return trim(cache, byteBudget);
}

std::vector<std::string> compactDesiredMessages(const std::vector<std::string>& messages) {
  std::vector<DesiredEntry> entries;
  entries.reserve(messages.size());
  for (const std::string& m : messages) entries.push_back(DesiredEntry::fromText(m));
  std::vector<std::string> out;
  for (const DesiredEntry& e : compactDesired(std::move(entries))) out.emplace_back(e.text());
  return out;
}

}  // namespace korvo::relay
