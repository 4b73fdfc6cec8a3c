// The JSON writer every program uses for what it sends and stores. Its
// string and number forms are fixed byte for byte: < > & and U+2028/9 are
// escaped, invalid UTF-8 becomes \ufffd, floats use the shortest form that
// reads back, without exponent for 1e-6 <= |x| < 1e21.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {

void appendJsonString(std::string& out, std::string_view s);
std::string jsonString(std::string_view s);
std::string formatJsonFloat(double v);
// Appends valid JSON text without its insignificant white space, with
// < > & and U+2028/9 inside strings written as escapes; everything else
// stays as written.
void appendCompactJson(std::string& out, std::string_view json);

class JsonWriter {
 public:
  JsonWriter() = default;
  // Pretty-printed output with `indent` per level and ": " after keys.
  explicit JsonWriter(std::string indent) : indent_(std::move(indent)) {}
  // Compact output into `buffer`, emptied first but keeping its capacity:
  // for a large document written again and again (take() gives the buffer
  // back for the next time).
  static JsonWriter reusing(std::string buffer) {
    JsonWriter w;
    buffer.clear();
    w.out_ = std::move(buffer);
    return w;
  }

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view v);
  JsonWriter& int64(std::int64_t v);
  JsonWriter& uint64(std::uint64_t v);
  JsonWriter& number(double v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // A string holding the Base64 of `data`, encoded straight into the
  // document: its alphabet needs no escapes.
  JsonWriter& base64String(std::string_view data);
  // An already encoded JSON value, written as it is.
  JsonWriter& raw(std::string_view json);
  // The same for a large value that lives elsewhere: a writer made by
  // collectingPieces() keeps only a reference to it, so that a document
  // made mostly of such values is written out without being copied (the
  // caller keeps them alive and unchanged until then). Any other writer
  // copies it as raw() does.
  JsonWriter& rawShared(std::string_view json);
  static JsonWriter collectingPieces() {
    JsonWriter w;
    w.collecting_ = true;
    return w;
  }
  // The document in order: the writer's own text between the values kept
  // by reference. Valid while the writer lives and is not written to.
  std::vector<std::string_view> pieces() const;

  JsonWriter& member(std::string_view k, std::string_view v) { return key(k).string(v); }
  JsonWriter& member(std::string_view k, const char* v) { return key(k).string(v); }
  JsonWriter& member(std::string_view k, const std::string& v) { return key(k).string(v); }
  JsonWriter& member(std::string_view k, std::int64_t v) { return key(k).int64(v); }
  JsonWriter& member(std::string_view k, bool v) { return key(k).boolean(v); }
  // An object of text values, members in ascending byte order of keys.
  JsonWriter& stringMap(const std::map<std::string, std::string>& m);
  JsonWriter& stringList(const std::vector<std::string>& v);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void open(char c);
  void close(char c);
  void newline();

  std::string out_;
  std::string indent_;
  // Per open container: no member written yet. Held in the writer itself
  // up to a depth that documents rarely pass, so that writing a message
  // allocates nothing but its text.
  boost::container::small_vector<bool, 8> empty_;
  bool afterKey_ = false;
  bool collecting_ = false;
  // Values kept by reference, each with where in out_ it stands.
  std::vector<std::pair<std::size_t, std::string_view>> shared_;
};

// An outbound control message: a flat map from member name to its encoded
// JSON value, written with keys in ascending byte order.
using JsonFields = std::map<std::string, std::string>;
std::string encodeFields(const JsonFields& fields);

}  // namespace korvo
