#include "base/encoding.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)

// Base64 with AVX2, 24 bytes to 32 characters and back per step, where the
// processor has it (nearly every x86-64 server since 2013). Each 128-bit
// lane handles 12 bytes; the byte shuffles and multiplications move the
// 6-bit groups into place, and small tables indexed by nibbles turn them
// into characters, check characters and turn them back. The plain code
// below finishes what is left and names a bad character's position.

bool haveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// Encodes 24-byte blocks while 28 bytes can be read (the second lane loads
// 16 bytes from the 12th); the number of bytes encoded.
__attribute__((target("avx2"))) std::size_t encodeBlocksAVX2(const std::uint8_t* in,
                                                             std::size_t size, char* out) {
  // Per 32-bit word the bytes s1 s0 s2 s1 of a 3-byte group.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Added to a group value, by the class `reduced` gives it below:
  // 0 for a-z, 1-10 for 0-9, 11 for '+', 12 for '/', 13 for A-Z.
  const __m256i shift = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65,
                                         0, 0,  //
                                         71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65,
                                         0, 0);
  std::size_t done = 0;
  for (; size - done >= 28; done += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    const __m256i v =
        _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    // The four 6-bit groups of each word, one per byte, first group first.
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i groups = _mm256_or_si256(ac, bd);
    __m256i reduced = _mm256_subs_epu8(groups, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), groups);
    reduced = _mm256_or_si256(reduced, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(groups, _mm256_shuffle_epi8(shift, reduced));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return done;
}

// Decodes 32-character blocks while 48 characters are left, so that the
// last group (which may hold '=') is the plain code's and every 32-byte
// store stays inside `out`; the number of characters decoded, or nothing
// when a block holds a character outside the alphabet.
__attribute__((target("avx2"))) std::optional<std::size_t> decodeBlocksAVX2(
    const unsigned char* in, std::size_t size, unsigned char* out) {
  // A character is valid when no bit of lowBits[low nibble] is in
  // highBits[high nibble]: the high nibbles 2 to 7 have a bit each (4 and
  // 6, 5 and 7 share one), lowBits holds those for which that low nibble
  // makes no Base64 character, and 0x10 marks the high nibbles of none.
  const __m256i lowBits = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                           0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,  //
                                           0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                           0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i highBits = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  //
                                            0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // Added to a character by its high nibble ('/' counts as 1, '+' is 2).
  const __m256i shift = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  // The three bytes of each 32-bit word, first byte first, 12 per lane.
  const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  std::size_t done = 0;
  for (; size - done >= 48; done += 32, out += 24) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i low = _mm256_and_si256(v, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lowBits, low),
                            _mm256_shuffle_epi8(highBits, high))) {
      return std::nullopt;
    }
    const __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('/'));
    const __m256i values =
        _mm256_add_epi8(v, _mm256_shuffle_epi8(shift, _mm256_add_epi8(high, slash)));
    // Four 6-bit values to one 24-bit number per word, then its bytes.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, gather), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
  }
  return done;
}

#endif

// Decodes text of whole groups whose only '=' are one or two at the end
// into `out` (sized for it); false if a character is outside the alphabet.
bool decodeGroups(std::string_view in, std::size_t pad, unsigned char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t full = in.size() / 4 - (pad > 0 ? 1 : 0);
  std::size_t g = 0;
#if defined(__x86_64__)
  if (haveAVX2()) {
    const auto decoded = decodeBlocksAVX2(p, in.size(), out);
    if (!decoded) return false;
    g = *decoded / 4;
    p += *decoded;
    out += *decoded / 4 * 3;
  }
#endif
  std::uint32_t bad = 0;
  for (; g < full; ++g, p += 4, out += 3) {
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

// The Base64 of the `left` bytes at `p` into `o`, which has room for it.
void encodeStandard(const std::uint8_t* p, std::size_t left, char* o) {
#if defined(__x86_64__)
  if (haveAVX2()) {
    const std::size_t encoded = encodeBlocksAVX2(p, left, o);
    p += encoded;
    o += encoded / 3 * 4;
    left -= encoded;
  }
#endif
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
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  appendBase64(out, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  return out;
}

void appendBase64(std::string& out, std::string_view data) {
  const std::size_t at = out.size();
  out.resize(at + 4 * ((data.size() + 2) / 3));
  encodeStandard(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), out.data() + at);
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
