// Helpers shared by the record encoders and decoders of this module; not
// part of its interface.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/times.h"

namespace korvo::protocol::detail {

// Time members are always written: a time never set goes out as the zero
// time, so receivers can tell "never" without a missing member.
inline void writeTime(JsonWriter& w, std::string_view key, const Time& t) {
  w.key(key).string(formatRFC3339(t));
}

inline void writeTextIfSet(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.key(key).string(v);
}

inline void writeInt64IfSet(JsonWriter& w, std::string_view key, std::int64_t v) {
  if (v != 0) w.key(key).int64(v);
}

// Raw members go back out byte for byte as they were received.
inline void writeRawIfSet(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.key(key).raw(v);
}

template <typename T>
void writeList(JsonWriter& w, std::string_view key, const std::vector<T>& items) {
  w.key(key).beginArray();
  for (const T& item : items) encode(w, item);
  w.endArray();
}

// A time member that may be absent altogether (null counts as absent);
// a present member is decoded strictly like any other time.
inline void readOptionalTime(const JsonNode& node, JsonObjectReader& r, std::string_view key,
                             std::optional<Time>& out) {
  if (node.value == nullptr || !node.value->is_object()) return;
  const boost::json::value* v = node.value->get_object().if_contains(key);
  if (v == nullptr || v->is_null()) return;
  Time t;
  r.time(key, t);
  out = t;
}

template <typename T>
Result<T> finished(const JsonObjectReader& r, T out) {
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return out;
}

}  // namespace korvo::protocol::detail
