/*
 * Carries out the changes of a desired configuration against the Korvo API and reports one outcome
 * for the whole generation. The job at the end of the code takes the gate lock, drops generations
 * already applied, and runs the changes in order through a dispatcher that picks a routine by
 * kind. Resources other than plain keys and plugins are named by a resource UID or a fallback
 * member; channels, groups and models are then looked up in a fresh list, so the local ID never
 * has to come from the caller. The generation is stored in the gate only after the last change
 * succeeded.
 */
#include "agent/convergence/config_adapter.h"

#include <chrono>
#include <mutex>

#include "agent/convergence/korvo_api.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "transport/url.h"

namespace korvo::agent {

namespace {

using boost::json::object;
using boost::json::value;

// Ten tries leave nine gaps between them: 250 ms, 500 ms, 1 s and then six of 2 s. One stubborn
// change can therefore wait about 13.75 s on top of its requests, with the gate lock held
// throughout.
constexpr int kConfigAttempts = 10;
constexpr Duration kConfigInitialDelay = std::chrono::milliseconds(250);
constexpr Duration kConfigMaxDelay = std::chrono::seconds(2);

// Each operation has two accepted spellings, compared exactly and with case, so "Upsert" matches
// neither test.
bool isUpsert(std::string_view op) { return op == "upsert" || op == "set"; }
bool isDelete(std::string_view op) { return op == "delete" || op == "unset"; }

// Raw JSON member text (empty for absent or null) as a value; null if empty.
Result<value> rawValue(std::string_view raw) {
  if (raw.empty()) return value(nullptr);
  return parseJson(raw);
}

// A member of another JSON type counts as missing: a name given as the number 5 yields an empty
// string, and the caller then falls back or fails.
std::string textMember(const object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The choice depends on Spec being non-empty text, not on what it holds: a Spec of {} hides a
// filled Value.
Result<object> changeObject(const protocol::ConfigChange& change) {
  return objectFromAny(!change.Spec.empty() ? change.Spec : change.Value);
}

std::string unsupported(const protocol::ConfigChange& change) {
  return "config adapter does not support " + change.Kind + "/" + change.Operation;
}

// Any JSON value may be stored, null included, because it travels wrapped in an object beside the
// module name. The key is escaped as a single path segment, so a slash inside it cannot address
// another endpoint.
Result<void> putKorvoConfig(const Context& ctx, std::string_view target, const Config& config,
                            std::string_view key, value v) {
  object body;
  body["value"] = std::move(v);
  body["module"] = "cluster-agent";
  return korvoJSON(ctx, target, config, "PUT", "/api/config/" + transport::escapePathSegment(key),
                   value(std::move(body)));
}

// Older Korvo builds cannot DELETE a key (404 or 405); writing the schema
// default back is the same reset for them.
Result<void> resetKorvoConfig(const Context& ctx, std::string_view target, const Config& config,
                              std::string_view key) {
  // The raw request is used instead of korvoJSON because the status code is needed: korvoJSON
  // would turn 404 and 405 into plain errors and the fallback below could not be chosen.
  auto deleted =
      korvoRequest(ctx, target, config, "DELETE", "/api/config/" + transport::escapePathSegment(key));
  if (!deleted) return fail(deleted.error());
  if (deleted->status >= 200 && deleted->status <= 299) return {};
  if (deleted->status != 404 && deleted->status != 405) {
    return fail("Korvo config reset " + std::string(key) + " returned " +
                std::to_string(deleted->status) + ": " + std::string(trimSpace(deleted->body)));
  }
  auto schema = korvoRequest(ctx, target, config, "GET", "/api/config/schema");
  if (!schema) return fail(schema.error());
  if (schema->status < 200 || schema->status > 299) {
    return fail("Korvo config schema returned " + std::to_string(schema->status) + ": " +
                std::string(trimSpace(schema->body)));
  }
  // The search walks modules, then fields, and acts on the first field whose key matches. Null
  // containers and entries are skipped, while a value of the wrong type ends the search with an
  // error. Because the walk stops at the match, anything after it is not checked.
  auto doc = parseJson(schema->body);
  if (!doc) return fail(doc.error());
  const auto shapeError = [] { return fail("decode Korvo config schema: unexpected shape"); };
  if (!doc->is_object()) return shapeError();
  const auto* modules = doc->get_object().if_contains("modules");
  if (modules != nullptr && !modules->is_null()) {
    if (!modules->is_array()) return shapeError();
    for (const auto& module : modules->get_array()) {
      if (module.is_null()) continue;
      if (!module.is_object()) return shapeError();
      const auto* fields = module.get_object().if_contains("fields");
      if (fields == nullptr || fields->is_null()) continue;
      if (!fields->is_array()) return shapeError();
      for (const auto& field : fields->get_array()) {
        if (field.is_null()) continue;
        if (!field.is_object()) return shapeError();
        const auto* fieldKey = field.get_object().if_contains("key");
        if (fieldKey != nullptr && !fieldKey->is_null() && !fieldKey->is_string()) {
          return shapeError();
        }
        if (fieldKey == nullptr || !fieldKey->is_string() || fieldKey->get_string() != key) {
          continue;
        }
        const auto* def = field.get_object().if_contains("default");
        // A field without a default is still resettable: null is written as its value.
        return putKorvoConfig(ctx, target, config, key, def != nullptr ? *def : value(nullptr));
      }
    }
  }
  // Reached when the schema has no modules or when none of its fields carries this key.
  return fail("Korvo config key " + std::string(key) + " has no resettable schema default");
}

// Channels and groups: found by name, never by an ID from the Manager.
Result<void> applyNamedKorvoResource(const Context& ctx, std::string_view target,
                                     const Config& config, std::string_view collection,
                                     std::string_view prefix,
                                     const protocol::ConfigChange& change) {
  // The payload is parsed before the operation is looked at, since it may supply the name. A
  // delete with malformed JSON therefore fails without a request.
  auto obj = changeObject(change);
  if (!obj) return fail(obj.error());
  // The UID takes precedence over the payload: channel/main with a payload name of "other"
  // addresses "main", and the upsert below writes "main" into the object it sends.
  std::string name = resourceUIDName(change.ResourceUID, prefix);
  if (name.empty()) name = textMember(*obj, "name");
  if (name.empty()) {
    return fail(change.Kind + " requires a stable resource_uid such as " + std::string(prefix) +
                "/name");
  }
  auto list = listKorvoObjects(ctx, target, config, collection);
  if (!list) return fail(list.error());
  // The lookup decides between create and update on each call. If a POST succeeded but its answer
  // was lost, the next try finds the name in the list and updates that object instead of creating
  // a second one.
  const std::string id = objectIDBy(*list, "name", name);
  if (isDelete(change.Operation)) {
    // An object that is already gone counts as deleted, which lets a retried or repeated delete
    // succeed.
    if (id.empty()) return {};
    return korvoJSON(ctx, target, config, "DELETE",
                     std::string(collection) + "/" + transport::escapePathSegment(id));
  }
  if (!isUpsert(change.Operation)) {
    return fail("unsupported " + change.Kind + " operation " + change.Operation);
  }
  (*obj)["name"] = name;
  if (id.empty()) return korvoJSON(ctx, target, config, "POST", collection, value(std::move(*obj)));
  return korvoJSON(ctx, target, config, "PUT",
                   std::string(collection) + "/" + transport::escapePathSegment(id), value(std::move(*obj)));
}

// Finds the channel by name, then the model by key within that channel, and only then changes
// anything. For model/main/m1 the channel is "main" and the key "m1"; for model/a/b/m1 the channel
// is "a/b", because only the last segment is the key.
Result<void> applyKorvoModelResource(const Context& ctx, std::string_view target,
                                     const Config& config, const protocol::ConfigChange& change) {
  auto obj = changeObject(change);
  if (!obj) return fail(obj.error());
  std::string_view uid = change.ResourceUID;
  if (uid.starts_with("model/")) uid.remove_prefix(6);
  while (!uid.empty() && uid.front() == '/') uid.remove_prefix(1);
  uid = trimRightAll(uid, '/');
  std::vector<std::string_view> parts;
  // This yields at least one part, even for an empty UID, where it is an empty string. In the last
  // round slash is npos, and substr clamps the oversized length to the end of the text.
  for (std::size_t start = 0;;) {
    const auto slash = uid.find('/', start);
    parts.push_back(uid.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string modelKey = textMember(*obj, "model_key");
  std::string channelName = resourceUIDName(textMember(*obj, "channel_uid"), "channel");
  // The channel is named for the adapter only; the application keys models
  // by its own channel ID.
  obj->erase("channel_uid");
  // With two or more segments the UID overrides both payload members. A single segment is not used
  // at all: channel_uid and model_key from the payload must then name the model.
  if (parts.size() >= 2) {
    modelKey = std::string(parts.back());
    channelName.clear();
    // Joins everything before the last segment again, so that a channel name containing slashes
    // survives the split.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (i > 0) channelName += '/';
      channelName += parts[i];
    }
  }
  if (channelName.empty() || modelKey.empty()) {
    return fail("llm.model requires resource_uid model/<channel-name>/<model-key>");
  }
  auto channels = listKorvoObjects(ctx, target, config, "/api/llm/channels");
  if (!channels) return fail(channels.error());
  const std::string channelID = objectIDBy(*channels, "name", channelName);
  // The channel must exist by now. Since changes run in order and the first lasting failure ends
  // the job, a generation that creates a channel has to list it before its models.
  if (channelID.empty()) return fail("llm channel " + quote(channelName) + " does not exist");
  // The list is requested for this channel alone, so that an equal model key under another channel
  // is not taken for this one.
  auto models = listKorvoObjects(ctx, target, config,
                                 "/api/llm/models?channel_id=" + transport::escapeQueryComponent(channelID));
  if (!models) return fail(models.error());
  const std::string modelID = objectIDBy(*models, "model_key", modelKey);
  if (isDelete(change.Operation)) {
    if (modelID.empty()) return {};
    return korvoJSON(ctx, target, config, "DELETE",
                     "/api/llm/models/" + transport::escapePathSegment(modelID));
  }
  (*obj)["model_key"] = modelKey;
  // The model key doubles as the upstream ID unless the payload has that member; a member that is
  // present, even as null, is kept as given.
  if (!obj->contains("upstream_model_id")) (*obj)["upstream_model_id"] = modelKey;
  // Creation goes through the channel's own collection, which is what ties the model to it; an
  // update or delete needs only the model's ID.
  if (modelID.empty()) {
    return korvoJSON(ctx, target, config, "POST",
                     "/api/llm/channels/" + transport::escapePathSegment(channelID) + "/models",
                     value(std::move(*obj)));
  }
  return korvoJSON(ctx, target, config, "PUT", "/api/llm/models/" + transport::escapePathSegment(modelID),
                   value(std::move(*obj)));
}

// Routes are addressed by purpose and created by PUT; a deleted route is
// switched off rather than removed.
Result<void> applyKorvoRouteResource(const Context& ctx, std::string_view target,
                                     const Config& config, const protocol::ConfigChange& change) {
  // The purpose comes from the UID, with the change's key as fallback. It is used directly in the
  // path, so an upsert needs no lookup first.
  std::string purpose = resourceUIDName(change.ResourceUID, "route");
  if (purpose.empty()) purpose = change.Key;
  if (purpose.empty()) return fail("llm.route requires resource_uid route/<purpose>");
  auto obj = changeObject(change);
  if (!obj) return fail(obj.error());
  const std::string path = "/api/llm/routes/" + transport::escapePathSegment(purpose);
  if (isDelete(change.Operation)) {
    auto routes = listKorvoObjects(ctx, target, config, "/api/llm/routes");
    if (!routes) return fail(routes.error());
    for (auto& route : *routes) {
      // The stored route replaces the payload and is sent back whole with only its enabled member
      // changed, so that its other settings are kept while it is off.
      if (jsonTextForm(route.if_contains("purpose")) == purpose) {
        route["enabled"] = false;
        *obj = std::move(route);
        break;
      }
    }
    if (obj->empty()) return {};
    return korvoJSON(ctx, target, config, "PUT", path, value(std::move(*obj)));
  }
  if (isUpsert(change.Operation)) {
    return korvoJSON(ctx, target, config, "PUT", path, value(std::move(*obj)));
  }
  return fail("unsupported llm.route operation " + change.Operation);
}

}  // namespace

// Empty text and a JSON null both become an empty object, so callers can add members without a
// check. Any other non-object, such as [1] or "x", is an error.
Result<object> objectFromAny(std::string_view rawJson) {
  if (rawJson.empty()) return object{};
  auto parsed = parseJson(rawJson);
  if (!parsed) return fail(parsed.error());
  if (parsed->is_null()) return object{};
  if (!parsed->is_object()) return fail("resource spec must be a JSON object");
  return std::move(parsed->get_object());
}

// Members are compared by text form, so a number 7 in the list matches a wanted "7". The first
// match wins when several objects share the value.
std::string objectIDBy(const std::vector<object>& objects, std::string_view member,
                       std::string_view wanted) {
  for (const auto& obj : objects) {
    if (jsonTextForm(obj.if_contains(member)) != wanted) continue;
    std::string id = jsonTextForm(obj.if_contains("id"));
    // A double 12.0 already has the text form "12"; this also covers an ID that arrives as the
    // string "12.0".
    if (id.ends_with(".0")) id.resize(id.size() - 2);
    return id;
  }
  return {};
}

// Removes outer white space, one prefix and then surrounding slashes: " channel//main/ " becomes
// "main" and "channel/" becomes empty. Inner slashes stay, so "channel/a/b" gives "a/b". The
// prefix counts only with its slash, so a bare "channel" is taken as a name.
std::string resourceUIDName(std::string_view uid, std::string_view prefix) {
  std::string_view name = trimSpace(uid);
  const std::string withSlash = std::string(prefix) + "/";
  if (name.starts_with(withSlash)) name.remove_prefix(withSlash.size());
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return std::string(trimRightAll(name, '/'));
}

Result<void> applyKorvoConfigChange(const Context& ctx, std::string_view target,
                                    const Config& config, const protocol::ConfigChange& change) {
  const std::string& kind = change.Kind;
  if (kind == "runtime.key") {
    if (isUpsert(change.Operation)) {
      // A runtime key may hold any JSON value, so Value is parsed directly rather than through
      // changeObject, which accepts only objects. An empty Value writes null.
      auto v = rawValue(change.Value);
      if (!v) return fail(v.error());
      return putKorvoConfig(ctx, target, config, change.Key, std::move(*v));
    }
    if (isDelete(change.Operation)) return resetKorvoConfig(ctx, target, config, change.Key);
    return fail(unsupported(change));
  }
  if (kind == "plugin.config") {
    std::string name = resourceUIDName(change.ResourceUID, "plugin");
    if (name.empty()) name = change.Key;
    if (name.empty()) return fail("plugin.config requires resource_uid or key");
    if (!isUpsert(change.Operation)) return fail("plugin.config only supports upsert");
    // The body stays unset when Spec is empty, and the PUT then goes out without one. Value is not
    // consulted for this kind.
    JsonBody body;
    if (!change.Spec.empty()) {
      auto spec = parseJson(change.Spec);
      if (!spec) return fail(spec.error());
      body = std::move(*spec);
    }
    return korvoJSON(ctx, target, config, "PUT",
                     "/api/plugins/" + transport::escapePathSegment(name) + "/config", body);
  }
  if (kind == "llm.channel") {
    return applyNamedKorvoResource(ctx, target, config, "/api/llm/channels", "channel", change);
  }
  if (kind == "llm.group") {
    return applyNamedKorvoResource(ctx, target, config, "/api/llm/groups", "group", change);
  }
  if (kind == "llm.model") return applyKorvoModelResource(ctx, target, config, change);
  if (kind == "llm.route") return applyKorvoRouteResource(ctx, target, config, change);
  return fail(unsupported(change));
}

void applyDesiredConfig(const Context& ctx, ControlWriter& writer, ConvergenceGate& gate,
                        const Config& config, const protocol::DesiredConfig& desired,
                        const RetrySleep& sleep) {
  // The lock covers the requests and the waits between retries as well as the map access. Another
  // job on the same gate waits until this one has reported, so two generations cannot interleave
  // their changes.
  std::lock_guard lock(gate.mu);
  const auto applied = gate.config.find(desired.InstanceID);
  // With 7 stored, generations 6 and 7 return here and 8 goes on. An instance without an entry
  // accepts any generation.
  if (applied != gate.config.end() && applied->second >= desired.Generation) return;

  protocol::InstanceObservation observation;
  observation.InstanceID = desired.InstanceID;
  // Success is assumed until a change fails, so a generation with no changes is reported as in
  // sync and enters the gate.
  observation.ConfigState = "in_sync";
  observation.AppliedConfigGeneration = desired.Generation;
  for (const auto& change : desired.Changes) {
    // Each try repeats the whole change including its lookups, and so works from the state the
    // previous try left behind.
    auto done = retryOperation(
        ctx, kConfigAttempts, kConfigInitialDelay, kConfigMaxDelay,
        [&] { return applyKorvoConfigChange(ctx, desired.Target, config, change); }, sleep);
    if (!done) {
      // No rollback: what was applied stays, and the same generation starts
      // again from its first change when it next arrives.
      observation.ConfigState = "failed";
      observation.LastError = done.error().message();
      break;
    }
  }
  // A failure leaves the old entry in place, which is what lets the same generation pass the check
  // above again. The entry is stored before the report goes out, so it does not depend on the
  // report being delivered.
  if (observation.ConfigState == "in_sync") gate.config[desired.InstanceID] = desired.Generation;
  reportObservation(ctx, writer, observation, "report config observation");
}

}  // namespace korvo::agent
