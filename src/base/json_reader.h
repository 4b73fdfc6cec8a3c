// Strict decoding of JSON documents into records. A member with the wrong
// JSON type, or a number outside its field's range, fails the whole
// document; unknown members are ignored; null leaves the zero value. Raw
// members keep the exact bytes they had in the received text.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/times.h"

namespace korvo {

// How deeply a document may nest: what comes from a peer, and what our own
// files hold, which keep such documents a few levels down (a relay's node
// file keeps a node's events two levels down, the command ledger a
// command's payload three). A stored document must always read back.
inline constexpr int kMaxJsonDepth = 64;
inline constexpr int kMaxStoredJsonDepth = kMaxJsonDepth + 16;

// Parses one JSON document. Invalid UTF-8 inside strings is accepted (it is
// written back as \ufffd); trailing bytes other than white space fail.
Result<boost::json::value> parseJson(std::string_view text, int maxDepth = kMaxJsonDepth);
// The same, the document's values taken from `storage` (a caller's arena
// for a document that lives only as long as a call).
Result<boost::json::value> parseJson(std::string_view text, boost::json::storage_ptr storage,
                                     int maxDepth = kMaxJsonDepth);

// Byte spans inside a JSON document, checked as they are found: malformed
// text is an error. The member named `key` of an object (the last one when
// it repeats; nothing when absent or when the document is no object), and
// the elements of an array (none when it is no array).
Result<std::optional<std::string_view>> rawMember(std::string_view objectText,
                                                  std::string_view key,
                                                  int maxDepth = kMaxJsonDepth);
Result<std::vector<std::string_view>> rawElements(std::string_view arrayText,
                                                  int maxDepth = kMaxJsonDepth);
// Every member of an object in document order, its name decoded and its
// value as exact text; nothing when the document is no object.
using RawMembers = std::vector<std::pair<std::string, std::string_view>>;
Result<std::optional<RawMembers>> rawMembers(std::string_view objectText,
                                             int maxDepth = kMaxJsonDepth);

// A value together with the exact text it was parsed from.
struct JsonNode {
  const boost::json::value* value;
  std::string_view raw;
};

class JsonObjectReader {
 public:
  // `what` names the record in error messages ("command", "shell_resize");
  // it is a literal or a record's name, alive as long as the reader.
  JsonObjectReader(const JsonNode& node, std::string_view what);

  // False when the node is not an object; the error is then recorded.
  bool isObject() const { return object_ != nullptr; }

  void text(std::string_view key, std::string& out);
  void int64(std::string_view key, std::int64_t& out);
  void uint64(std::string_view key, std::uint64_t& out);
  void uint16(std::string_view key, std::uint16_t& out);
  void float64(std::string_view key, double& out);
  void optionalFloat64(std::string_view key, std::optional<double>& out);
  void optionalInt64(std::string_view key, std::optional<std::int64_t>& out);
  void boolean(std::string_view key, bool& out);
  void time(std::string_view key, Time& out);
  // Absent (or null) leaves nothing; a present member is read as time().
  void optionalTime(std::string_view key, std::optional<Time>& out);
  // The member's exact text; empty when absent. With `nullIsEmpty`, a JSON
  // null counts as absent too.
  void raw(std::string_view key, std::string& out, bool nullIsEmpty = false);
  // A list of JSON values, each kept as its exact text.
  void rawList(std::string_view key, std::vector<std::string>& out);
  void textMap(std::string_view key, std::map<std::string, std::string>& out);
  void textList(std::string_view key, std::vector<std::string>& out);
  void headers(std::string_view key, std::map<std::string, std::vector<std::string>>& out);

  // A nested record; `decode` fills it from the member's node. Without
  // `withText` the node carries no text of its own (a record that keeps no
  // member's exact text does without the search for it).
  template <typename T>
  void record(std::string_view key, std::optional<T>& out, Result<T> (*decode)(const JsonNode&),
              bool withText = true) {
    if (auto node = child(key, withText)) {
      if (auto r = decode(*node)) {
        out = std::move(*r);
      } else {
        setError(r.error());
      }
    }
  }
  template <typename T>
  void record(std::string_view key, T& out, Result<T> (*decode)(const JsonNode&),
              bool withText = true) {
    std::optional<T> tmp;
    record(key, tmp, decode, withText);
    if (tmp) out = std::move(*tmp);
  }
  template <typename T>
  void list(std::string_view key, std::vector<T>& out, Result<T> (*decode)(const JsonNode&),
            bool withText = true) {
    auto nodes = elements(key, withText);
    for (const JsonNode& n : nodes) {
      if (auto r = decode(n)) {
        out.push_back(std::move(*r));
      } else {
        setError(r.error());
        return;
      }
    }
  }

  // An object of records keyed by text.
  template <typename T>
  void recordMap(std::string_view key, std::map<std::string, T>& out,
                 Result<T> (*decode)(const JsonNode&)) {
    const boost::json::value* v = find(key);
    if (v == nullptr) return;
    if (!v->is_object()) return typeError(key, "map", *v);
    for (const auto& member : v->get_object()) {
      auto r = decode(JsonNode{&member.value(), {}});
      if (!r) return setError(r.error());
      out[std::string(member.key())] = std::move(*r);
    }
  }

  // The first error met, or success.
  Result<void> finish() const;

 private:
  // Absent or null members give nothing.
  std::optional<JsonNode> child(std::string_view key, bool withText = true);
  std::vector<JsonNode> elements(std::string_view key, bool withText = true);
  const boost::json::value* find(std::string_view key) const;
  void typeError(std::string_view key, std::string_view want, const boost::json::value& got);
  void setError(Error err);

  const boost::json::object* object_ = nullptr;
  std::string_view raw_;
  std::string_view what_;
  std::optional<Error> error_;
};

}  // namespace korvo
