// The WebSocket wire format (RFC 6455) without any I/O: frame headers read
// and written, masking, the text rule (UTF-8) and close payloads. The
// connection in websocket.cpp drives these over a socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::transport::ws {

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close codes this side sends on its own.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseBadPayload = 1007;
inline constexpr std::uint16_t kCloseTooBig = 1009;

inline constexpr std::size_t kMaxHeaderBytes = 14;
inline constexpr std::size_t kMaxControlPayload = 125;

struct FrameHeader {
  bool fin = false;
  std::uint8_t rsv = 0;  // the three reserved bits, as bits 4..6 of the first byte
  std::uint8_t opcode = 0;
  bool masked = false;
  std::array<std::uint8_t, 4> mask{};
  std::uint64_t length = 0;
  std::size_t size = 0;  // bytes of the header itself
};

enum class HeaderStatus { kIncomplete, kComplete, kMalformed };

// Reads the header at the start of `bytes`. Malformed: a 64-bit length
// with its top bit set, or a length not in its shortest form.
HeaderStatus parseHeader(std::string_view bytes, FrameHeader& out);

// Writes a header into `out` (kMaxHeaderBytes at least) and returns its
// size. `mask` is given by a client, which must mask every frame.
std::size_t writeHeader(char* out, bool fin, std::uint8_t opcode, std::uint64_t length,
                        const std::array<std::uint8_t, 4>* mask);

// XORs `data` with the mask, as if `data` started `offset` bytes into the
// payload (masking and unmasking are the same operation).
void applyMask(char* data, std::size_t size, const std::array<std::uint8_t, 4>& mask,
               std::size_t offset);

// An incremental UTF-8 check: a text message may be split over frames and
// reads anywhere, even inside a character.
class Utf8Validator {
 public:
  // False once the bytes seen so far cannot begin valid UTF-8.
  bool feed(std::string_view bytes);
  // True when everything fed ends on a whole character.
  bool complete() const { return !bad_ && need_ == 0; }
  void reset() { *this = Utf8Validator(); }

 private:
  // Continuation bytes still owed by the current character, and the range
  // the next one must fall in (narrower after E0, ED, F0 and F4).
  std::uint8_t need_ = 0;
  std::uint8_t lo_ = 0x80;
  std::uint8_t hi_ = 0xBF;
  bool bad_ = false;
};

bool isValidUtf8(std::string_view text);

// A close code a peer may send (RFC 6455 7.4 and the registry): 1000-1003,
// 1007-1014, 3000-4999.
bool isValidCloseCode(std::uint16_t code);

// A close frame's payload: the code (none when the payload is empty) and
// the reason; nullopt when the payload breaks the rules (one byte, a code
// not allowed, a reason that is not UTF-8).
struct ClosePayload {
  std::uint16_t code = 0;
  std::string reason;
};
std::optional<ClosePayload> parseClosePayload(std::string_view payload);
// The payload for `code` and `reason` (the reason cut to what fits in a
// control frame); empty for 0 and for 1005, which stands for no code.
std::string closePayload(std::uint16_t code, std::string_view reason);

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string acceptKey(std::string_view key);

}  // namespace korvo::transport::ws
