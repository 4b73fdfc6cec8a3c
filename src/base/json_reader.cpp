#include "base/json_reader.h"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>
#include <limits>

#include "base/byte_scan.h"

namespace korvo {
namespace json = boost::json;

Result<json::value> parseJson(std::string_view text, int maxDepth) {
  return parseJson(text, {}, maxDepth);
}

Result<json::value> parseJson(std::string_view text, json::storage_ptr storage, int maxDepth) {
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = static_cast<std::size_t>(maxDepth);
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, std::move(storage), opts);
  if (ec) return fail("invalid JSON: " + ec.message());
  return v;
}

namespace {

// A validating scanner over JSON text: it finds the byte spans of members
// and elements and rejects malformed text (it never loops or reads past the
// end, whatever the input). Nesting deeper than the parser allows is
// refused as well.
class Scanner {
 public:
  static constexpr std::size_t kBad = std::string_view::npos;

  Scanner(std::string_view s, int maxDepth) : s_(s), maxDepth_(maxDepth) {}

  std::size_t ws(std::size_t i) const {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) ++i;
    return i;
  }

  // The end of the value starting at s[i], or kBad.
  std::size_t value(std::size_t i, int depth) const {
    if (i >= s_.size()) return kBad;
    switch (s_[i]) {
      case '"':
        return string(i);
      case '{':
        return object(i, depth + 1, [](std::string_view, std::string_view) {});
      case '[':
        return array(i, depth + 1, [](std::string_view) {});
      case 't':
        return literal(i, "true");
      case 'f':
        return literal(i, "false");
      case 'n':
        return literal(i, "null");
      default:
        return number(i);
    }
  }

  // Calls member(key token with its quotes, value span) for every member.
  template <typename F>
  std::size_t object(std::size_t i, int depth, F&& member) const {
    if (depth > maxDepth_) return kBad;
    i = ws(i + 1);
    if (i < s_.size() && s_[i] == '}') return i + 1;
    for (;;) {
      if (i >= s_.size() || s_[i] != '"') return kBad;
      const std::size_t keyEnd = string(i);
      if (keyEnd == kBad) return kBad;
      const std::string_view key = s_.substr(i, keyEnd - i);
      i = ws(keyEnd);
      if (i >= s_.size() || s_[i] != ':') return kBad;
      i = ws(i + 1);
      const std::size_t end = value(i, depth);
      if (end == kBad) return kBad;
      member(key, s_.substr(i, end - i));
      i = ws(end);
      if (i >= s_.size()) return kBad;
      if (s_[i] == '}') return i + 1;
      if (s_[i] != ',') return kBad;
      i = ws(i + 1);
    }
  }

  template <typename F>
  std::size_t array(std::size_t i, int depth, F&& element) const {
    if (depth > maxDepth_) return kBad;
    i = ws(i + 1);
    if (i < s_.size() && s_[i] == ']') return i + 1;
    for (;;) {
      const std::size_t end = value(i, depth);
      if (end == kBad) return kBad;
      element(s_.substr(i, end - i));
      i = ws(end);
      if (i >= s_.size()) return kBad;
      if (s_[i] == ']') return i + 1;
      if (s_[i] != ',') return kBad;
      i = ws(i + 1);
    }
  }

  // True when nothing but white space follows `end`.
  bool endsAt(std::size_t end) const { return end != kBad && ws(end) == s_.size(); }

 private:
  static bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // Bytes that end a run of a string's plain content, 16 at a time.
  static bytescan::Mask stringSpecial(bytescan::Block b) {
    return (b < 0x20) | (b == '"') | (b == '\\');
  }

  std::size_t string(std::size_t i) const {
    std::size_t blockEnd = 0;  // bytes before it are looked at one by one
    for (++i; i < s_.size(); ++i) {
      if (i >= blockEnd) {
        i = bytescan::skipPlainBlocks(s_, i, stringSpecial);
        blockEnd = i + sizeof(bytescan::Block);
        if (i >= s_.size()) break;
      }
      const auto c = static_cast<unsigned char>(s_[i]);
      if (c == '"') return i + 1;
      if (c < 0x20) return kBad;
      if (c != '\\') continue;
      if (++i >= s_.size()) return kBad;
      if (s_[i] == 'u') {
        if (i + 4 >= s_.size()) return kBad;
        for (std::size_t k = 1; k <= 4; ++k) {
          if (!isHex(s_[i + k])) return kBad;
        }
        i += 4;
      } else if (std::string_view("\"\\/bfnrt").find(s_[i]) == std::string_view::npos) {
        return kBad;
      }
    }
    return kBad;
  }

  std::size_t number(std::size_t i) const {
    if (i < s_.size() && s_[i] == '-') ++i;
    if (i >= s_.size() || !isDigit(s_[i])) return kBad;
    if (s_[i] == '0') {
      ++i;
    } else {
      while (i < s_.size() && isDigit(s_[i])) ++i;
    }
    if (i < s_.size() && s_[i] == '.') {
      if (++i >= s_.size() || !isDigit(s_[i])) return kBad;
      while (i < s_.size() && isDigit(s_[i])) ++i;
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      ++i;
      if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (i >= s_.size() || !isDigit(s_[i])) return kBad;
      while (i < s_.size() && isDigit(s_[i])) ++i;
    }
    return i;
  }

  std::size_t literal(std::size_t i, std::string_view word) const {
    return s_.substr(i, word.size()) == word ? i + word.size() : kBad;
  }

  std::string_view s_;
  int maxDepth_;
};

Error malformed() { return Error("invalid JSON: malformed text"); }

std::string decodeKey(std::string_view token) {
  if (token.find('\\') == std::string_view::npos) {
    return std::string(token.substr(1, token.size() - 2));
  }
  auto v = parseJson(token);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

Result<std::optional<std::string_view>> rawMember(std::string_view s, std::string_view key,
                                                  int maxDepth) {
  const Scanner scan(s, maxDepth);
  std::optional<std::string_view> found;
  const std::size_t i = scan.ws(0);
  std::size_t end;
  if (i < s.size() && s[i] == '{') {
    end = scan.object(i, 1, [&](std::string_view token, std::string_view value) {
      if (decodeKey(token) == key) found = value;  // the last duplicate wins
    });
  } else {
    end = scan.value(i, 0);
  }
  if (!scan.endsAt(end)) return fail(malformed());
  return found;
}

Result<std::optional<RawMembers>> rawMembers(std::string_view s, int maxDepth) {
  const Scanner scan(s, maxDepth);
  std::optional<RawMembers> found;
  const std::size_t i = scan.ws(0);
  std::size_t end;
  if (i < s.size() && s[i] == '{') {
    found.emplace();
    end = scan.object(i, 1, [&](std::string_view token, std::string_view value) {
      found->emplace_back(decodeKey(token), value);
    });
  } else {
    end = scan.value(i, 0);
  }
  if (!scan.endsAt(end)) return fail(malformed());
  return found;
}

Result<std::vector<std::string_view>> rawElements(std::string_view s, int maxDepth) {
  const Scanner scan(s, maxDepth);
  std::vector<std::string_view> out;
  const std::size_t i = scan.ws(0);
  std::size_t end;
  if (i < s.size() && s[i] == '[') {
    end = scan.array(i, 1, [&](std::string_view element) { out.push_back(element); });
  } else {
    end = scan.value(i, 0);
  }
  if (!scan.endsAt(end)) return fail(malformed());
  return out;
}

JsonObjectReader::JsonObjectReader(const JsonNode& node, std::string_view what)
    : raw_(node.raw), what_(what) {
  if (node.value != nullptr && node.value->is_object()) {
    object_ = &node.value->get_object();
  } else if (node.value != nullptr && !node.value->is_null()) {
    // null decodes as the zero record; anything else is the wrong type.
    setError(Error("json: cannot decode " + std::string(json::to_string(node.value->kind())) +
                   " into " + std::string(what_)));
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
  setError(Error("json: cannot decode " + desc + " into " + std::string(what_) + "." +
                 std::string(key) +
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
    if (!t) return setError(t.error().wrap(std::string(what_) + "." + std::string(key)));
    out = *t;
  }
}

void JsonObjectReader::optionalTime(std::string_view key, std::optional<Time>& out) {
  if (find(key) == nullptr) return;
  Time t;
  time(key, t);
  out = t;
}

void JsonObjectReader::raw(std::string_view key, std::string& out, bool nullIsEmpty) {
  if (object_ == nullptr) return;
  const json::value* v = object_->if_contains(key);
  if (v == nullptr || (nullIsEmpty && v->is_null())) return;
  if (auto span = rawMember(raw_, key); span && *span) {
    out = std::string(**span);
  } else {
    out = json::serialize(*v);
  }
}

void JsonObjectReader::rawList(std::string_view key, std::vector<std::string>& out) {
  for (const JsonNode& n : elements(key)) {
    out.push_back(n.raw.empty() ? json::serialize(*n.value) : std::string(n.raw));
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

std::optional<JsonNode> JsonObjectReader::child(std::string_view key, bool withText) {
  const json::value* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (!withText) return JsonNode{v, {}};
  // The text has been parsed already, to the depth its parser allowed.
  auto span = rawMember(raw_, key, kMaxStoredJsonDepth);
  return JsonNode{v, span && *span ? **span : std::string_view()};
}

std::vector<JsonNode> JsonObjectReader::elements(std::string_view key, bool withText) {
  std::vector<JsonNode> out;
  const json::value* v = find(key);
  if (v == nullptr) return out;
  if (!v->is_array()) {
    typeError(key, "array", *v);
    return out;
  }
  const auto& arr = v->get_array();
  std::vector<std::string_view> spans;
  if (withText) {
    if (auto span = rawMember(raw_, key, kMaxStoredJsonDepth); span && *span) {
      if (auto elems = rawElements(**span, kMaxStoredJsonDepth)) spans = std::move(*elems);
    }
  }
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
