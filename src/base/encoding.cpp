#include "base/encoding.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

namespace korvo {
namespace {

constexpr std::array<bool, 256> kStdAlphabet = [] {
  std::array<bool, 256> table{};
  for (unsigned char c :
       std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) {
    table[c] = true;
  }
  return table;
}();

Error corrupt(std::size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  if (!data.empty()) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                    static_cast<int>(data.size()));
  }
  return out;
}

std::string base64Encode(std::string_view data) {
  return base64Encode(
      std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

namespace {

// The decoder behind both result types. Text without line breaks is
// decoded where it lies; only text with breaks is copied without them.
template <typename Out>
Result<Out> decodeStandard(std::string_view text) {
  std::string clean;
  bool copying = false;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      if (!copying) clean.assign(text.substr(0, i));
      copying = true;
      continue;
    }
    if (c == '=') {
      ++pad;
    } else if (!kStdAlphabet[static_cast<unsigned char>(c)] || pad > 0) {
      return fail(corrupt(i));
    }
    if (copying) clean += c;
  }
  const std::string_view input = copying ? std::string_view(clean) : text;
  if (input.size() % 4 != 0 || pad > 2) return fail(corrupt(text.size()));
  Out out(input.size() / 4 * 3, 0);
  if (input.empty()) return out;
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(input.data()),
                                static_cast<int>(input.size()));
  if (n < 0) return fail(corrupt(0));
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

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
