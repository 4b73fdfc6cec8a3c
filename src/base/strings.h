// Small text helpers shared by every module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {

// White space at both ends removed (ASCII blanks and the Unicode spaces
// U+0085 and U+00A0), as configuration values and tokens are trimmed.
std::string_view trimSpace(std::string_view s);
std::string_view trimRightAll(std::string_view s, char c);
bool isSpaceText(std::string_view s);  // empty or only white space
std::string toLowerASCII(std::string_view s);  // A-Z lowered, every other byte kept

// The double-quoted, escaped form of a text (the %q of messages): printable
// characters as they are, \a \b \f \n \r \t \v, other control bytes and
// invalid UTF-8 as \xNN, non-printable characters as \uNNNN.
std::string quote(std::string_view s);

// One step of UTF-8 decoding. On a valid sequence returns its code point and
// sets `len`; on an invalid byte returns -1 with len = 1.
std::int32_t decodeRune(std::string_view s, std::size_t& len);
// The characters that quote() and the log format print as they are.
bool isPrintableRune(std::int32_t r);

std::vector<std::string_view> splitLines(std::string_view s);

}  // namespace korvo
