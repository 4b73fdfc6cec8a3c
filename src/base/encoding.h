// Byte encodings and randomness: base64 (standard with padding, URL-safe
// without), lower-case hex, random bytes and version-4 UUIDs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvo {

using Bytes = std::vector<std::uint8_t>;

std::string base64Encode(std::span<const std::uint8_t> data);
std::string base64Encode(std::string_view data);
// The Base64 of `data` added to the end of `out`.
void appendBase64(std::string& out, std::string_view data);
// Strict: the standard alphabet, whole 4-character groups, padding only at
// the end; CR and LF are skipped as line breaks.
Result<Bytes> base64Decode(std::string_view text);
// The same into a string, for payloads handed on as messages.
Result<std::string> base64DecodeString(std::string_view text);
std::string base64URLEncode(std::span<const std::uint8_t> data);
Result<Bytes> base64URLDecode(std::string_view text);

std::string hexEncode(std::span<const std::uint8_t> data);
Result<Bytes> hexDecode(std::string_view text);

Result<Bytes> randomBytes(std::size_t n);
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
Result<std::string> newUUID();

inline std::string_view asText(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace korvo
