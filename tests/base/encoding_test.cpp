/*
 * Pins the text encodings to exact outputs and refusals. Base64 is held against fixed strings
 * first, then against OpenSSL's block encoder and decoder, which serve as the reference across
 * lengths, positions and byte values. The base64 decoders return either the decoded data or an
 * error, and the sweeps compare the position named in that error too. The unpadded URL form, hex,
 * UUIDs, quoting and trimming are checked with fixed examples, a pattern or vectors.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <regex>

#include "base/strings.h"
#include "support/vectors.h"

namespace korvo {
namespace {

constexpr std::string_view kStdBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

TEST(EncodingTest, Base64StandardIsStrict) {
  EXPECT_EQ(base64Encode(std::string_view("hello!?")), "aGVsbG8hPw==");
  EXPECT_EQ(asText(*base64Decode("aGVsbG8hPw==")), "hello!?");
  EXPECT_EQ(asText(*base64Decode("aGVs\nbG8h\r\nPw==")), "hello!?");
  EXPECT_TRUE(base64Decode("")->empty());
  // Refused here are missing or short padding, padding in the middle, at the front or in excess,
  // and a character of the URL alphabet. A blank fails too, although the line breaks above pass.
  for (const char* bad : {"aGVsbG8hPw", "aGVsbG8hPw=", "aGV=bG8h", "aGVs bG8h", "aGVsbG8_",
                          "=aGVs", "aGVsbA==="}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
}

// Every length and every tail, against OpenSSL's encoder; a bad byte is
// named wherever it stands. The lengths cover several of the vector
// code's blocks and every way of handing over to the plain code.
TEST(EncodingTest, Base64MatchesOpenSSLAtEveryLength) {
  std::string data;
  for (std::size_t len = 0; len <= 200; ++len) {
    const std::string text = base64Encode(std::string_view(data));
    // EVP_EncodeBlock ends its output with a NUL, so the buffer is one byte longer than the text
    // and pop_back drops it. For len 4 that is 4 * (6 / 3) + 1 = 9 bytes for 8 characters.
    std::string reference(4 * ((len + 2) / 3) + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()),
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(len));
    reference.pop_back();
    ASSERT_EQ(text, reference) << len;
    EXPECT_EQ(*base64DecodeString(text), data) << len;
    for (std::size_t at = 0; at < text.size(); ++at) {
      std::string bad = text;
      bad[at] = '*';
      const auto decoded = base64DecodeString(bad);
      ASSERT_FALSE(decoded.has_value()) << len << " " << at;
      EXPECT_EQ(decoded.error().message(),
                "illegal base64 data at input byte " + std::to_string(at));
    }
    // Appended after the checks, so data holds exactly len bytes at the top of each pass, starting
    // empty.
    data += static_cast<char>(len * 37 + 11);
  }
}

// Every byte value in every place of a block: the alphabet decodes as
// OpenSSL decodes it, anything else (the padding character included) is
// refused at its position. Large texts round-trip.
TEST(EncodingTest, Base64ChecksEveryCharacterEverywhere) {
  // 120 is a multiple of three, so the text is 160 characters without padding. EVP_DecodeBlock
  // counts padding as zero bytes of output; with none, its result compares without trimming.
  std::string data(120, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 101 + 7);
  const std::string text = base64Encode(std::string_view(data));
  const auto reference = [](const std::string& t) -> std::optional<std::string> {
    std::string out(t.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(t.data()),
                                  static_cast<int>(t.size()));
    if (n < 0) return std::nullopt;
    return out;
  };
  for (std::size_t at = 0; at + 4 < text.size(); ++at) {
    for (int c = 0; c < 256; ++c) {
      std::string changed = text;
      changed[at] = static_cast<char>(c);
      const auto decoded = base64DecodeString(changed);
      if (kStdBase64Alphabet.find(static_cast<char>(c)) != std::string_view::npos) {
        ASSERT_TRUE(decoded.has_value()) << at << " " << c;
        ASSERT_EQ(decoded.value(), reference(changed).value()) << at << " " << c;
      } else if (c != '\r' && c != '\n') {
        // Line breaks reach neither branch, since the decoder skips them instead of refusing them.
        ASSERT_FALSE(decoded.has_value()) << at << " " << c;
        // A '=' inside the text is named by the character after it.
        ASSERT_EQ(decoded.error().message(), "illegal base64 data at input byte " +
                                                 std::to_string(c == '=' ? at + 1 : at));
      }
    }
  }
  std::string large(3 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 2654435761u >> 13);
  const std::string encoded = base64Encode(std::string_view(large));
  std::string expected(4 * ((large.size() + 2) / 3) + 1, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                  reinterpret_cast<const unsigned char*>(large.data()),
                  static_cast<int>(large.size()));
  expected.pop_back();
  ASSERT_EQ(encoded, expected);
  EXPECT_EQ(base64DecodeString(encoded).value(), large);
}

TEST(EncodingTest, Base64URLWithoutPadding) {
  const Bytes data{0xfb, 0xff, 0xfe, 0x01};
  // The first three bytes split into the six-bit values 62, 63, 63, 62, which the URL alphabet
  // writes as '-' and '_'. The last byte gives two characters, and no '=' fills up the group.
  EXPECT_EQ(base64URLEncode(data), "-__-AQ");
  EXPECT_EQ(*base64URLDecode("-__-AQ"), data);
  EXPECT_FALSE(base64URLDecode("+__-AQ").has_value());
  EXPECT_FALSE(base64URLDecode("-__-AQ==").has_value());
}

TEST(EncodingTest, HexAndUUID) {
  EXPECT_EQ(hexEncode(Bytes{0x00, 0xab, 0x7f}), "00ab7f");
  EXPECT_EQ(*hexDecode("00AB7f"), (Bytes{0x00, 0xab, 0x7f}));
  EXPECT_FALSE(hexDecode("0g").has_value());
  EXPECT_FALSE(hexDecode("abc").has_value());
  // The fixed 4 is the UUID version, and the [89ab] digit carries the variant, whose top two bits
  // are 10.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = *newUUID(), b = *newUUID();
  EXPECT_TRUE(std::regex_match(a, v4)) << a;
  EXPECT_NE(a, b);
}

TEST(StringsTest, QuoteMatchesVectors) {
  const auto vec = test::loadVector("quoted.json");
  for (const auto& c : vec.at("cases").as_array()) {
    const Bytes in = test::unhex(std::string(c.at("input_hex").as_string()));
    EXPECT_EQ(quote(asText(in)), std::string(c.at("quoted").as_string()));
  }
}

TEST(StringsTest, TrimSpace) {
  EXPECT_EQ(trimSpace(" \t x y \r\n"), "x y");
  // U+00A0 and U+0085 count as space and are removed as whole two-byte UTF-8 sequences.
  EXPECT_EQ(trimSpace("\xC2\xA0z\xC2\x85"), "z");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimRightAll("http://h///", '/'), "http://h");
}

}  // namespace
}  // namespace korvo
