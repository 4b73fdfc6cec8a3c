/*
 * Turns bytes into frame headers and back, XORs payloads with a mask, checks text, and reads or
 * builds close payloads. A reader calls parseHeader until it returns kComplete, skips `size`
 * bytes, then passes the payload through applyMask, with the bytes already handled as `offset`,
 * and through Utf8Validator::feed. The validator holds the only state kept between calls, so a
 * text message needs complete() at its end as well as a true feed(). Both close functions rely on
 * isValidUtf8, a validator used once.
 */
#include "transport/websocket_frames.h"

#include <openssl/sha.h>

#include <cstring>

#include "base/encoding.h"

namespace korvo::transport::ws {

// Each call starts again from the first byte, so after kIncomplete the caller retries with a
// longer view of the same bytes. `out` is filled as parsing goes on; `length` and `size` are set
// only with kComplete. The reserved bits and the opcode are reported, not judged.
HeaderStatus parseHeader(std::string_view bytes, FrameHeader& out) {
  if (bytes.size() < 2) return HeaderStatus::kIncomplete;
  const auto b0 = static_cast<std::uint8_t>(bytes[0]);
  const auto b1 = static_cast<std::uint8_t>(bytes[1]);
  out.fin = (b0 & 0x80) != 0;
  out.rsv = b0 & 0x70;
  out.opcode = b0 & 0x0F;
  out.masked = (b1 & 0x80) != 0;
  std::size_t size = 2;
  std::uint64_t length = b1 & 0x7F;
  if (length == 126) {
    if (bytes.size() < 4) return HeaderStatus::kIncomplete;
    length = (std::uint64_t{static_cast<std::uint8_t>(bytes[2])} << 8) |
             static_cast<std::uint8_t>(bytes[3]);
    // The 16-bit form holding 00 7D would mean 125, which fits the 7-bit field, so it is refused;
    // 126 is the least value allowed here.
    if (length < 126) return HeaderStatus::kMalformed;
    size = 4;
  } else if (length == 127) {
    if (bytes.size() < 10) return HeaderStatus::kIncomplete;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i)
      length = (length << 8) | static_cast<std::uint8_t>(bytes[i]);
    // 65535 still fits the 16-bit form, so the 64-bit form starts at 65536.
    if (length <= 0xFFFF || (length >> 63) != 0) return HeaderStatus::kMalformed;
    size = 10;
  }
  if (out.masked) {
    // `size` is 2, 4 or 10 here, so a masked header ends at byte 14 at most, which is
    // kMaxHeaderBytes. Without the mask bit, `out.mask` keeps what it held before.
    if (bytes.size() < size + 4) return HeaderStatus::kIncomplete;
    std::memcpy(out.mask.data(), bytes.data() + size, 4);
    size += 4;
  }
  out.length = length;
  out.size = size;
  return HeaderStatus::kComplete;
}

// The reserved bits go out as zero, since only `fin` and the low four bits of `opcode` reach the
// first byte. A final text frame of 300 bytes without a mask becomes 81 7E 01 2C, and 4 is
// returned.
std::size_t writeHeader(char* out, bool fin, std::uint8_t opcode, std::uint64_t length,
                        const std::array<std::uint8_t, 4>* mask) {
  auto* p = reinterpret_cast<std::uint8_t*>(out);
  p[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0F));
  const std::uint8_t maskBit = mask ? 0x80 : 0;
  std::size_t size = 2;
  if (length < 126) {
    p[1] = static_cast<std::uint8_t>(maskBit | length);
  } else if (length <= 0xFFFF) {
    p[1] = maskBit | 126;
    p[2] = static_cast<std::uint8_t>(length >> 8);
    p[3] = static_cast<std::uint8_t>(length);
    size = 4;
  } else {
    p[1] = maskBit | 127;
    // Most significant byte first: the shift runs from 56 for i = 0 down to 0 for i = 7.
    for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    size = 10;
  }
  if (mask) {
    std::memcpy(p + size, mask->data(), 4);
    size += 4;
  }
  return size;
}

void applyMask(char* data, std::size_t size, const std::array<std::uint8_t, 4>& mask,
               std::size_t offset) {
  // The mask rotated to start at `offset`, repeated over a block of 16
  // bytes, a vector of the compiler's (one SSE2 or NEON operation), where
  // a machine word took twice the steps; then over a word for what is left.
  // Blocks and words are whole multiples of the mask, so the rotation holds
  // from one to the next. (Each lane's bytes are the rotated mask in memory
  // order, whatever the byte order.)
  std::uint8_t rotated[4];
  // With offset 6 the order is mask[2], mask[3], mask[0], mask[1], so data[0] meets the mask byte
  // due to payload byte 6.
  for (std::size_t i = 0; i < 4; ++i) rotated[i] = mask[(offset + i) % 4];
  std::uint32_t quad;
  std::memcpy(&quad, rotated, sizeof quad);
  using Block = std::uint32_t __attribute__((vector_size(16)));
  const Block key = {quad, quad, quad, quad};
  std::size_t i = 0;
  for (; i + sizeof key <= size; i += sizeof key) {
    Block chunk;
    // `data` may start at any address, so blocks are copied in and out instead of being read
    // through a cast pointer.
    std::memcpy(&chunk, data + i, sizeof chunk);
    chunk ^= key;
    std::memcpy(data + i, &chunk, sizeof chunk);
  }
  const std::uint64_t word = (std::uint64_t{quad} << 32) | quad;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, data + i, 8);
    chunk ^= word;
    std::memcpy(data + i, &chunk, 8);
  }
  // At most 7 bytes are left, and `i` is a multiple of 8, so i % 4 starts again at rotated[0].
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ rotated[i % 4]);
}

// Bytes are taken as a lead byte when need_ is 0 and as a continuation otherwise, so a character
// may be split between calls. E2 82 returns true and leaves need_ at 1; AC in the next call
// completes it. After a bad byte every call returns false until reset().
bool Utf8Validator::feed(std::string_view bytes) {
  if (bad_) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (need_ == 0) {
      // Runs of ASCII, four words at a time, then a word at a time.
      while (end - p >= 32) {
        std::uint64_t words[4];
        std::memcpy(words, p, sizeof words);
        // A set top bit marks a byte outside ASCII. The break leaves `p` where it was, so the
        // narrower steps below find the exact byte.
        if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) != 0) break;
        p += 32;
      }
      while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if ((word & 0x8080808080808080ULL) != 0) break;
        p += 8;
      }
      // The runs may have used up the input, and the next line reads a byte.
      if (p == end) break;
      const std::uint8_t b = *p++;
      if (b < 0x80) continue;
      lo_ = 0x80;
      hi_ = 0xBF;
      // C0 and C1 could only start overlong forms of ASCII. They end in the last branch, together
      // with stray continuation bytes and F5 to FF.
      if (b >= 0xC2 && b <= 0xDF) {
        need_ = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        need_ = 2;
        if (b == 0xE0) lo_ = 0xA0;  // no overlong forms
        if (b == 0xED) hi_ = 0x9F;  // no surrogates
      } else if (b >= 0xF0 && b <= 0xF4) {
        need_ = 3;
        if (b == 0xF0) lo_ = 0x90;  // no overlong forms
        if (b == 0xF4) hi_ = 0x8F;  // nothing above U+10FFFF
      } else {
        bad_ = true;
        return false;
      }
      continue;
    }
    const std::uint8_t b = *p++;
    if (b < lo_ || b > hi_) {
      bad_ = true;
      return false;
    }
    // The narrowed range holds for the second byte alone; later ones may be anything from 80 to
    // BF.
    lo_ = 0x80;
    hi_ = 0xBF;
    --need_;
  }
  return true;
}

bool isValidUtf8(std::string_view text) {
  Utf8Validator v;
  // feed() accepts a text that stops inside a character, such as E2 82, so complete() has to agree
  // too.
  return v.feed(text) && v.complete();
}

bool isValidCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

std::optional<ClosePayload> parseClosePayload(std::string_view payload) {
  ClosePayload out;
  // An empty payload is valid and gives code 0, which differs from nullopt.
  if (payload.empty()) return out;
  if (payload.size() == 1) return std::nullopt;
  // The code is big-endian: 03 E8 is 1000.
  out.code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                        static_cast<std::uint8_t>(payload[1]));
  if (!isValidCloseCode(out.code)) return std::nullopt;
  out.reason.assign(payload.substr(2));
  if (!isValidUtf8(out.reason)) return std::nullopt;
  return out;
}

std::string closePayload(std::uint16_t code, std::string_view reason) {
  // 1005 means "no code", which is said by sending none.
  if (code == 0 || code == 1005) return {};
  std::string out;
  out += static_cast<char>(code >> 8);
  out += static_cast<char>(code & 0xFF);
  // Two of the 125 bytes belong to the code, leaving 123 for the reason.
  reason = reason.substr(0, kMaxControlPayload - 2);
  // A cut reason must not end inside a character.
  while (!reason.empty() && !isValidUtf8(reason)) reason.remove_suffix(1);
  out += reason;
  return out;
}

std::string acceptKey(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += kGUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  // The key is hashed as the text that was sent, not decoded first, and the raw 20-byte digest is
  // encoded, not its hex form.
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace korvo::transport::ws
