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

std::vector<std::string> compactDesiredMessages(const std::vector<std::string>& messages) {
  struct Entry {
    DesiredKey key;
    const std::string* message;
  };
  // Each message is decoded once.
  std::vector<Entry> kept;
  for (const std::string& m : messages) {
    auto key = desiredCacheKey(m);
    if (!key || key->key.empty()) continue;
    const bool snapshot = key->type == protocol::kTypeDesiredSnapshot;
    std::erase_if(kept, [&](const Entry& e) {
      return e.key.key == key->key ||
             (snapshot && (e.key.type == protocol::kTypeDesiredSnapshot || e.key.type == protocol::kTypeDesiredInstance));
    });
    kept.push_back(Entry{std::move(*key), &m});
  }
  const std::size_t skip = kept.size() > kRelayQueueLimit ? kept.size() - kRelayQueueLimit : 0;
  std::vector<std::string> out;
  out.reserve(kept.size() - skip);
  for (std::size_t i = skip; i < kept.size(); ++i) out.push_back(*kept[i].message);
  return out;
}

}  // namespace korvo::relay
