#include "base/json_reader.h"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>
#include <limits>

namespace korvo {
namespace json = boost::json;

Result<json::value> parseJson(std::string_view text) {
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, {}, opts);
  if (ec) return fail("invalid JSON: " + ec.message());
  return v;
}

namespace {

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipWs(std::string_view s, std::size_t i) {
  while (i < s.size() && isWs(s[i])) ++i;
  return i;
}

// End of the string token starting at s[i] == '"'.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the value starting at s[i] (after white space).
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') {
        i = skipString(s, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isWs(s[i])) ++i;
  return i;
}

std::string decodeKey(std::string_view token) {
  if (token.find('\\') == std::string_view::npos) {
    return std::string(token.substr(1, token.size() - 2));
  }
  auto v = parseJson(token);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

std::optional<std::string_view> rawMember(std::string_view s, std::string_view key) {
  std::optional<std::string_view> found;
  std::size_t i = skipWs(s, 0);
  if (i >= s.size() || s[i] != '{') return found;
  i = skipWs(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    const std::size_t keyEnd = skipString(s, i);
    const bool match = decodeKey(s.substr(i, keyEnd - i)) == key;
    i = skipWs(s, keyEnd);
    if (i >= s.size() || s[i] != ':') break;
    i = skipWs(s, i + 1);
    const std::size_t end = skipValue(s, i);
    if (match) found = s.substr(i, end - i);  // the last duplicate wins
    i = skipWs(s, end);
    if (i < s.size() && s[i] == ',') i = skipWs(s, i + 1);
  }
  return found;
}

std::vector<std::string_view> rawElements(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = skipWs(s, 0);
  if (i >= s.size() || s[i] != '[') return out;
  i = skipWs(s, i + 1);
  while (i < s.size() && s[i] != ']') {
    const std::size_t end = skipValue(s, i);
    out.push_back(s.substr(i, end - i));
    i = skipWs(s, end);
    if (i < s.size() && s[i] == ',') i = skipWs(s, i + 1);
  }
  return out;
}

JsonObjectReader::JsonObjectReader(const JsonNode& node, std::string what)
    : raw_(node.raw), what_(std::move(what)) {
  if (node.value != nullptr && node.value->is_object()) {
    object_ = &node.value->get_object();
  } else if (node.value != nullptr && !node.value->is_null()) {
    // null decodes as the zero record; anything else is the wrong type.
    setError(Error("json: cannot decode " + std::string(json::to_string(node.value->kind())) +
                   " into " + what_));
  }
}

const json::value* JsonObjectReader::find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  const json::value* v = object_->if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

void JsonObjectReader::setError(Error err) {
  if (!error_) error_ = std::move(err);
}

void JsonObjectReader::typeError(std::string_view key, std::string_view want,
                                 const json::value& got) {
  std::string desc(json::to_string(got.kind()));
  if (got.is_number()) desc += " " + json::serialize(got);
  setError(Error("json: cannot decode " + desc + " into " + what_ + "." + std::string(key) +
                 " of type " + std::string(want)));
}

void JsonObjectReader::text(std::string_view key, std::string& out) {
  if (const json::value* v = find(key)) {
    if (!v->is_string()) return typeError(key, "string", *v);
    out = std::string(v->get_string());
  }
}

namespace {

// The value of an integer member if it is an integer within [lo, hi].
template <typename T>
std::optional<T> integerIn(const json::value& v) {
  if (v.is_int64()) {
    const std::int64_t x = v.get_int64();
    if constexpr (std::is_signed_v<T>) {
      if (x >= std::numeric_limits<T>::min() && x <= std::numeric_limits<T>::max()) {
        return static_cast<T>(x);
      }
    } else {
      if (x >= 0 && static_cast<std::uint64_t>(x) <= std::numeric_limits<T>::max()) {
        return static_cast<T>(x);
      }
    }
  } else if (v.is_uint64()) {
    const std::uint64_t x = v.get_uint64();
    if (x <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(x);
  }
  return std::nullopt;
}

}  // namespace

void JsonObjectReader::int64(std::string_view key, std::int64_t& out) {
  if (const json::value* v = find(key)) {
    auto x = integerIn<std::int64_t>(*v);
    if (!x) return typeError(key, "int64", *v);
    out = *x;
  }
}

void JsonObjectReader::optionalInt64(std::string_view key, std::optional<std::int64_t>& out) {
  if (find(key) == nullptr) return;
  std::int64_t x = 0;
  int64(key, x);
  out = x;
}

void JsonObjectReader::uint64(std::string_view key, std::uint64_t& out) {
  if (const json::value* v = find(key)) {
    auto x = integerIn<std::uint64_t>(*v);
    if (!x) return typeError(key, "uint64", *v);
    out = *x;
  }
}

void JsonObjectReader::uint16(std::string_view key, std::uint16_t& out) {
  if (const json::value* v = find(key)) {
    auto x = integerIn<std::uint16_t>(*v);
    if (!x) return typeError(key, "uint16", *v);
    out = *x;
  }
}

void JsonObjectReader::float64(std::string_view key, double& out) {
  if (const json::value* v = find(key)) {
    if (!v->is_number()) return typeError(key, "float64", *v);
    out = v->to_number<double>();
  }
}

void JsonObjectReader::optionalFloat64(std::string_view key, std::optional<double>& out) {
  if (find(key) == nullptr) return;
  double x = 0;
  float64(key, x);
  out = x;
}

void JsonObjectReader::boolean(std::string_view key, bool& out) {
  if (const json::value* v = find(key)) {
    if (!v->is_bool()) return typeError(key, "bool", *v);
    out = v->get_bool();
  }
}

void JsonObjectReader::time(std::string_view key, Time& out) {
  if (const json::value* v = find(key)) {
    if (!v->is_string()) return typeError(key, "time", *v);
    auto t = parseRFC3339(v->get_string());
    if (!t) return setError(t.error().wrap(what_ + "." + std::string(key)));
    out = *t;
  }
}

void JsonObjectReader::raw(std::string_view key, std::string& out, bool nullIsEmpty) {
  if (object_ == nullptr) return;
  const json::value* v = object_->if_contains(key);
  if (v == nullptr || (nullIsEmpty && v->is_null())) return;
  if (auto span = rawMember(raw_, key)) {
    out = std::string(*span);
  } else {
    out = json::serialize(*v);
  }
}

void JsonObjectReader::textMap(std::string_view key, std::map<std::string, std::string>& out) {
  const json::value* v = find(key);
  if (v == nullptr) return;
  if (!v->is_object()) return typeError(key, "map[string]string", *v);
  for (const auto& kv : v->get_object()) {
    if (kv.value().is_null()) {
      out[std::string(kv.key())];
      continue;
    }
    if (!kv.value().is_string()) return typeError(key, "map[string]string", kv.value());
    out[std::string(kv.key())] = std::string(kv.value().get_string());
  }
}

void JsonObjectReader::textList(std::string_view key, std::vector<std::string>& out) {
  const json::value* v = find(key);
  if (v == nullptr) return;
  if (!v->is_array()) return typeError(key, "[]string", *v);
  for (const auto& e : v->get_array()) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return typeError(key, "[]string", e);
    out.emplace_back(e.get_string());
  }
}

void JsonObjectReader::headers(std::string_view key,
                               std::map<std::string, std::vector<std::string>>& out) {
  const json::value* v = find(key);
  if (v == nullptr) return;
  if (!v->is_object()) return typeError(key, "header set", *v);
  for (const auto& kv : v->get_object()) {
    auto& values = out[std::string(kv.key())];
    if (kv.value().is_null()) continue;
    if (!kv.value().is_array()) return typeError(key, "header set", kv.value());
    for (const auto& e : kv.value().get_array()) {
      if (e.is_null()) {
        values.emplace_back();
        continue;
      }
      if (!e.is_string()) return typeError(key, "header set", e);
      values.emplace_back(e.get_string());
    }
  }
}

std::optional<JsonNode> JsonObjectReader::child(std::string_view key) {
  const json::value* v = find(key);
  if (v == nullptr) return std::nullopt;
  return JsonNode{v, rawMember(raw_, key).value_or(std::string_view())};
}

std::vector<JsonNode> JsonObjectReader::elements(std::string_view key) {
  std::vector<JsonNode> out;
  const json::value* v = find(key);
  if (v == nullptr) return out;
  if (!v->is_array()) {
    typeError(key, "array", *v);
    return out;
  }
  const auto& arr = v->get_array();
  std::vector<std::string_view> spans;
  if (auto span = rawMember(raw_, key)) spans = rawElements(*span);
  out.reserve(arr.size());
  for (std::size_t i = 0; i < arr.size(); ++i) {
    out.push_back(JsonNode{&arr[i], i < spans.size() ? spans[i] : std::string_view()});
  }
  return out;
}

Result<void> JsonObjectReader::finish() const {
  if (error_) return fail(*error_);
  return {};
}

}  // namespace korvo
