#include "base/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include "base/byte_scan.h"
#include "base/encoding.h"
#include "base/strings.h"

namespace korvo {

namespace {

// Bytes that stand for themselves in a JSON string: printable ASCII but
// the quote, the backslash and the three characters HTML would read.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> table{};
  for (int b = 0x20; b < 0x80; ++b) table[b] = true;
  for (unsigned char b : std::string_view("\"\\<>&")) table[b] = false;
  return table;
}();

// kPlainByte for 16 bytes at once: marks the bytes that are not plain.
bytescan::Mask notPlain(bytescan::Block b) {
  return (b < 0x20) | (b >= 0x80) | (b == '"') | (b == '\\') | (b == '<') | (b == '>') | (b == '&');
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t blockEnd = 0;  // bytes before it are looked at one by one
  for (std::size_t i = 0; i < s.size();) {
    if (i >= blockEnd) {
      i = bytescan::skipPlainBlocks(s, i, notPlain);
      blockEnd = i + sizeof(bytescan::Block);
      if (i >= s.size()) break;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (kPlainByte[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    std::size_t len;
    const std::int32_t r = decodeRune(s.substr(i), len);
    if (r < 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + len;
    }
    i += len;
  }
  out.append(s.substr(start));
  out += '"';
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

void appendCompactJson(std::string& out, std::string_view json) {
  out.reserve(out.size() + json.size());
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    switch (c) {
      case '\\':
        // An escape is copied whole, so its second byte is never taken for
        // the end of the string.
        out += c;
        if (i + 1 < json.size()) out += json[++i];
        break;
      case '"':
        inString = false;
        out += c;
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xe2':
        if (i + 2 < json.size() && json[i + 1] == '\x80' &&
            (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
          out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
}

std::string formatJsonFloat(double v) {
  if (!std::isfinite(v)) return "0";  // not representable in JSON; never produced
  char buf[64];
  const double a = std::fabs(v);
  const bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string out(buf, res.ptr);
  if (!plain) {
    // 1e-07 -> 1e-7, as exponents are written without leading zeros.
    const std::size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  }
  return out;
}

void JsonWriter::newline() {
  if (indent_.empty()) return;
  out_ += '\n';
  for (std::size_t i = 0; i < empty_.size(); ++i) out_ += indent_;
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!empty_.empty()) {
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
    newline();
  }
}

void JsonWriter::open(char c) {
  beforeValue();
  out_ += c;
  empty_.push_back(true);
}

void JsonWriter::close(char c) {
  const bool wasEmpty = empty_.back();
  empty_.pop_back();
  if (!wasEmpty) newline();
  out_ += c;
}

JsonWriter& JsonWriter::beginObject() { open('{'); return *this; }
JsonWriter& JsonWriter::endObject() { close('}'); return *this; }
JsonWriter& JsonWriter::beginArray() { open('['); return *this; }
JsonWriter& JsonWriter::endArray() { close(']'); return *this; }

JsonWriter& JsonWriter::key(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k);
  out_ += indent_.empty() ? ":" : ": ";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view v) {
  beforeValue();
  appendJsonString(out_, v);
  return *this;
}

JsonWriter& JsonWriter::int64(std::int64_t v) {
  beforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

JsonWriter& JsonWriter::uint64(std::uint64_t v) {
  beforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

JsonWriter& JsonWriter::number(double v) {
  beforeValue();
  out_ += formatJsonFloat(v);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::base64String(std::string_view data) {
  beforeValue();
  out_ += '"';
  appendBase64(out_, data);
  out_ += '"';
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::rawShared(std::string_view json) {
  if (!collecting_) return raw(json);
  beforeValue();
  shared_.emplace_back(out_.size(), json);
  return *this;
}

std::vector<std::string_view> JsonWriter::pieces() const {
  std::vector<std::string_view> out;
  out.reserve(shared_.size() * 2 + 1);
  std::size_t from = 0;
  for (const auto& [at, value] : shared_) {
    if (at > from) out.emplace_back(out_.data() + from, at - from);
    if (!value.empty()) out.push_back(value);
    from = at;
  }
  if (out_.size() > from) out.emplace_back(out_.data() + from, out_.size() - from);
  return out;
}

JsonWriter& JsonWriter::stringMap(const std::map<std::string, std::string>& m) {
  beginObject();
  for (const auto& [k, v] : m) member(k, v);
  return endObject();
}

JsonWriter& JsonWriter::stringList(const std::vector<std::string>& v) {
  beginArray();
  for (const auto& s : v) string(s);
  return endArray();
}

std::string encodeFields(const JsonFields& fields) {
  // Room for the whole message at once (a key needs its quotes, colon and
  // comma besides its text), not a string grown by doubling under a large
  // member.
  std::size_t size = 2;
  for (const auto& [k, v] : fields) size += k.size() + v.size() + 4;
  std::string buffer;
  buffer.reserve(size);
  JsonWriter w = JsonWriter::reusing(std::move(buffer));
  w.beginObject();
  for (const auto& [k, v] : fields) w.key(k).raw(v);
  w.endObject();
  return w.take();
}

}  // namespace korvo
