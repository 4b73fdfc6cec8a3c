/*
 * Reads a command's JSON leniently: parsing keeps only an object, and the typed getters all go
 * through one lookup and fall back to an empty or zero value.
 */
#include "agent/commands/payload.h"

#include <cmath>
#include <limits>

#include "base/json_reader.h"

namespace korvo::agent {

Payload Payload::parse(std::string_view raw) {
  Payload p;
  if (auto v = parseJson(raw); v && v->is_object()) p.object_ = std::move(v->as_object());
  return p;
}

const boost::json::value* Payload::find(std::string_view key) const {
  return object_.if_contains(key);
}

std::string Payload::string(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

bool Payload::flag(std::string_view key) const {
  const auto* v = find(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// The parser picks the stored kind from the number's text, so all three are handled: 5,
// 9223372036854775808 and 2.7 arrive as signed, unsigned and double.
std::int64_t Payload::number(std::string_view key) const {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const auto* v = find(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    return v->get_uint64() > static_cast<std::uint64_t>(kMax)
               ? kMax
               : static_cast<std::int64_t>(v->get_uint64());
  }
  if (v->is_double()) {
    // -2.7 becomes -2. The range checks must precede the cast, which is undefined for a double
    // outside the target type.
    const double d = std::trunc(v->get_double());
    // 2^63 is exactly representable; anything at or above it saturates.
    if (d >= 9223372036854775808.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

}  // namespace korvo::agent
