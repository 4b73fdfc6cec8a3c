#include "base/encoding.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>

namespace korvo {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12 bits of input.
constexpr std::array<std::array<char, 2>, 4096> kEncodePairs = [] {
  std::array<std::array<char, 2>, 4096> table{};
  for (std::size_t v = 0; v < table.size(); ++v)
    table[v] = {kStdAlphabet[v >> 6], kStdAlphabet[v & 63]};
  return table;
}();

// The 6-bit value of a character, already at its place in a 24-bit group
// (`shift`); kBadDigit for characters outside the alphabet, '=' included.
constexpr std::uint32_t kBadDigit = 1u << 24;
constexpr std::array<std::uint32_t, 256> decodeTable(int shift) {
  std::array<std::uint32_t, 256> table{};
  table.fill(kBadDigit);
  for (std::size_t v = 0; v < kStdAlphabet.size(); ++v) {
    table[static_cast<unsigned char>(kStdAlphabet[v])] = static_cast<std::uint32_t>(v) << shift;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kDecode18 = decodeTable(18), kDecode12 = decodeTable(12),
                                         kDecode6 = decodeTable(6), kDecode0 = decodeTable(0);

Error corrupt(std::size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at));
}

// Decodes text of whole groups whose only '=' are one or two at the end
// into `out` (sized for it); false if a character is outside the alphabet.
bool decodeGroups(std::string_view in, std::size_t pad, unsigned char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t full = in.size() / 4 - (pad > 0 ? 1 : 0);
  std::uint32_t bad = 0;
  for (std::size_t g = 0; g < full; ++g, p += 4, out += 3) {
    const std::uint32_t v = kDecode18[p[0]] | kDecode12[p[1]] | kDecode6[p[2]] | kDecode0[p[3]];
    bad |= v;
    out[0] = static_cast<unsigned char>(v >> 16);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v);
  }
  if (pad > 0) {
    std::uint32_t v = kDecode18[p[0]] | kDecode12[p[1]];
    if (pad == 1) v |= kDecode6[p[2]];
    bad |= v;
    out[0] = static_cast<unsigned char>(v >> 16);
    if (pad == 1) out[1] = static_cast<unsigned char>(v >> 8);
  }
  return (bad & kBadDigit) == 0;
}

// The decoder behind both result types. Well-formed text is decoded where
// it lies in one pass; anything else (line breaks, a misplaced '=', a
// character outside the alphabet) takes the checking path, which copies
// the text without its line breaks and names the first bad byte.
template <typename Out>
Result<Out> decodeStandard(std::string_view text) {
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (text.size() % 4 == 0) {
    Out out(text.size() / 4 * 3 - pad, 0);
    if (decodeGroups(text, pad, reinterpret_cast<unsigned char*>(out.data()))) return out;
  }
  std::string clean;
  bool copying = false;
  pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      if (!copying) clean.assign(text.substr(0, i));
      copying = true;
      continue;
    }
    if (c == '=') {
      ++pad;
    } else if (kDecode0[static_cast<unsigned char>(c)] == kBadDigit || pad > 0) {
      return fail(corrupt(i));
    }
    if (copying) clean += c;
  }
  const std::string_view input = copying ? std::string_view(clean) : text;
  if (input.size() % 4 != 0 || pad > 2) return fail(corrupt(text.size()));
  Out out(input.size() / 4 * 3 - pad, 0);
  if (!decodeGroups(input, pad, reinterpret_cast<unsigned char*>(out.data()))) {
    return fail(corrupt(0));
  }
  return out;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const std::uint8_t* p = data.data();
  char* o = out.data();
  std::size_t left = data.size();
  for (; left >= 3; left -= 3, p += 3, o += 4) {
    const std::uint32_t v = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    std::memcpy(o, kEncodePairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kEncodePairs[v & 0xFFF].data(), 2);
  }
  if (left > 0) {
    const std::uint32_t v = std::uint32_t{p[0]} << 16 | (left == 2 ? std::uint32_t{p[1]} << 8 : 0);
    o[0] = kStdAlphabet[v >> 18];
    o[1] = kStdAlphabet[(v >> 12) & 63];
    o[2] = left == 2 ? kStdAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

std::string base64Encode(std::string_view data) {
  return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Result<Bytes> base64Decode(std::string_view text) { return decodeStandard<Bytes>(text); }

Result<std::string> base64DecodeString(std::string_view text) {
  return decodeStandard<std::string>(text);
}

std::string base64URLEncode(std::span<const std::uint8_t> data) {
  std::string s = base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

Result<Bytes> base64URLDecode(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' || c == '/' || c == '=') return fail(corrupt(i));
    s += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  if (s.size() % 4 == 1) return fail(corrupt(text.size()));
  while (s.size() % 4 != 0) s += '=';
  return base64Decode(s);
}

std::string hexEncode(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view text) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return fail("encoding/hex: odd length hex string");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("encoding/hex: invalid byte in hex string");
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

Result<Bytes> randomBytes(std::size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return fail(std::string("read random bytes: ") + buf);
  }
  return out;
}

Result<std::string> newUUID() {
  auto b = randomBytes(16);
  if (!b) return fail(b.error());
  Bytes& u = *b;
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
  const std::string h = hexEncode(u);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace korvo
