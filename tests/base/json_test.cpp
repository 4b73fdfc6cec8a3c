/*
 * Covers JSON in both directions. The writer half compares encoded strings, numbers, layouts and
 * sorted fields with exact text. The reader half decodes through parseJson and JsonObjectReader
 * into a sample struct, and separately cuts members and elements out of the source with rawMember
 * and rawElements. Both raw functions return spans as they are written, so their tests compare
 * bytes, not values.
 */
#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "support/vectors.h"

namespace korvo {
namespace {

TEST(JsonWriterTest, StringsMatchVectors) {
  const auto vec = test::loadVector("json-strings.json");
  for (const auto& c : vec.at("cases").as_array()) {
    const std::string hex(c.at("input_hex").as_string());
    const Bytes in = test::unhex(hex);
    EXPECT_EQ(jsonString(asText(in)), std::string(c.at("encoded").as_string())) << hex;
  }
}

// Strings are looked at 16 bytes at a time: a byte that needs escaping is
// found at every place in and across those blocks, as is the end.
TEST(JsonWriterTest, EscapesAtEveryPlace) {
  // The last four pairs mark the edges of escaping: 0x7f and a valid two-byte sequence pass
  // unchanged, U+2028 is escaped although it is valid, and a byte that is not UTF-8 becomes the
  // replacement character.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {"&", "\\u0026"},
      {"\n", "\\n"},
      {"\x01", "\\u0001"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xff", "\\ufffd"},
  };
  for (const auto& [raw, escaped] : specials) {
    // Up to 40 characters surround the special one, so it falls in the first block, in the second
    // and in the shorter tail after them.
    for (std::size_t len = 0; len <= 40; ++len) {
      for (std::size_t at = 0; at <= len; ++at) {
        const std::string in = std::string(at, 'a') + raw + std::string(len - at, 'b');
        EXPECT_EQ(jsonString(in),
                  '"' + std::string(at, 'a') + escaped + std::string(len - at, 'b') + '"')
            << len << " " << at;
      }
    }
  }
}

TEST(JsonWriterTest, FloatForms) {
  // The notation changes at fixed sizes: 1e20 is written out in full and 1e21 takes an exponent,
  // as 0.000001 stays plain and 1e-7 does not.
  const std::pair<double, const char*> cases[] = {
      {12.5, "12.5"},       {0, "0"},         {100.0 / 3, "33.333333333333336"},
      {1e21, "1e+21"},      {1e20, "100000000000000000000"},
      {0.000001, "0.000001"}, {1e-7, "1e-7"}, {-2.5e-10, "-2.5e-10"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(formatJsonFloat(v), want) << want;
}

TEST(JsonWriterTest, CompactAndIndentedLayout) {
  // The writer comes in by value, so the same calls produce both layouts and only the constructor
  // argument differs. Empty containers stay on one line even when indented.
  const auto build = [](JsonWriter w) {
    w.beginObject().member("a", "x").key("list").beginArray().int64(1).uint64(2).endArray();
    w.key("empty").beginObject().endObject().key("none").beginArray().endArray();
    w.key("n").null().member("b", true).endObject();
    return w.take();
  };
  EXPECT_EQ(build(JsonWriter()), R"({"a":"x","list":[1,2],"empty":{},"none":[],"n":null,"b":true})");
  EXPECT_EQ(build(JsonWriter("  ")),
            "{\n  \"a\": \"x\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": {},\n"
            "  \"none\": [],\n  \"n\": null,\n  \"b\": true\n}");
}

TEST(JsonWriterTest, FieldsAreSortedByteWise) {
  // Values are JSON text already, so strings go through jsonString while "1" is written as a
  // number. Bytes compare as unsigned: 'Z' (0x5A) comes before 'e' (0x65), and 0xC3 comes last,
  // where a signed comparison would put it first.
  const JsonFields f{{"type", jsonString("x")}, {"event_id", jsonString("e")},
                     {"Z", "1"}, {"\xC3\xA9", "2"}};
  EXPECT_EQ(encodeFields(f), "{\"Z\":1,\"event_id\":\"e\",\"type\":\"x\",\"\xC3\xA9\":2}");
}

struct Sample {
  std::string name;
  std::int64_t count = 0;
  std::uint16_t rows = 0;
  double load = 0;
  bool on = false;
  Time at;
  std::string raw;
  std::map<std::string, std::string> labels;
};

// The member calls are not checked one by one; finish() reports whether any failed, and a partly
// filled sample is then dropped.
Result<Sample> decodeSample(const JsonNode& node) {
  Sample s;
  JsonObjectReader r(node, "sample");
  r.text("name", s.name);
  r.int64("count", s.count);
  r.uint16("rows", s.rows);
  r.float64("load", s.load);
  r.boolean("on", s.on);
  r.time("at", s.at);
  r.raw("raw", s.raw);
  r.textMap("labels", s.labels);
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return s;
}

Result<Sample> decodeText(std::string_view text) {
  auto v = parseJson(text);
  if (!v) return fail(v.error());
  // The node pairs the parsed value with its source text, which raw() needs to return a member's
  // exact bytes. It points into v, so it must not be kept beyond this call.
  return decodeSample(JsonNode{&*v, text});
}

TEST(JsonReaderTest, DecodesMembersAndIgnoresUnknownAndNull) {
  const std::string text =
      R"({"name":"n","count":-5,"rows":65535,"load":1,"on":true,"at":"2024-01-31T23:59:59.5Z",)"
      R"("raw": { "b" : [1, 2] } ,"labels":{"k":"v"},"extra":{"x":[]},"name2":null})";
  auto s = decodeText(text);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->name, "n");
  EXPECT_EQ(s->count, -5);
  EXPECT_EQ(s->rows, 65535);
  EXPECT_EQ(s->load, 1.0);
  EXPECT_TRUE(s->on);
  // 1706745599 is the last second of January 2024 in UTC, and the .5 becomes 500000000
  // nanoseconds.
  EXPECT_EQ(s->at, Time::fromUnix(1706745599, 500000000));
  EXPECT_EQ(s->raw, R"({ "b" : [1, 2] })");  // exact bytes, blanks kept
  EXPECT_EQ(s->labels.at("k"), "v");

  // Null leaves a member at its initial value, except that raw takes it as the text "null".
  auto nulls = decodeText(R"({"name":null,"count":null,"at":null,"raw":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->name, "");
  EXPECT_TRUE(nulls->at.isZero());
  EXPECT_EQ(nulls->raw, "null");
}

TEST(JsonReaderTest, WrongTypeOrRangeFailsWholeDocument) {
  // 70000 is above the 65535 that rows can hold, and 18446744073709551616 is 2^64, beyond any
  // 64-bit integer. An integer member refuses 1.0, though load above accepts a plain 1.
  const char* bad[] = {
      R"({"rows":70000})",  R"({"rows":-1})",          R"({"count":1.0})",
      R"({"count":"1"})",   R"({"name":5})",           R"({"on":"true"})",
      R"({"at":"yesterday"})", R"({"count":18446744073709551616})", R"({"labels":{"k":1}})",
      R"([1])",
  };
  for (const char* text : bad) EXPECT_FALSE(decodeText(text).has_value()) << text;
  auto err = decodeText(R"({"rows":70000})");
  EXPECT_NE(err.error().message().find("sample.rows"), std::string::npos);
}

TEST(JsonReaderTest, ParseRejectsGarbageAndAcceptsInvalidUTF8) {
  EXPECT_FALSE(parseJson("{\"a\":1} x").has_value());
  EXPECT_FALSE(parseJson("").has_value());
  auto v = parseJson("{\"a\":\"\xff\"}");
  ASSERT_TRUE(v.has_value());
}

TEST(JsonReaderTest, RawSpansFollowEscapedKeysAndNesting) {
  // The key is looked up in its unescaped form. The '}' and ']' inside strings must not end the
  // object or the list.
  const std::string_view text = R"( {"a\"b" : "x}" , "list":[ {"k":"]"}, 2 ,"s"], "a\"b": 7 } )";
  EXPECT_EQ(rawMember(text, "a\"b").value(), "7");  // the last duplicate wins
  // The outer value() says that the scan succeeded, the inner one that the member exists. A
  // missing member is therefore an empty optional, not an error, and so is asking an array for
  // one.
  const auto elems = rawElements(rawMember(text, "list").value().value()).value();
  ASSERT_EQ(elems.size(), 3u);
  EXPECT_EQ(elems[0], R"({"k":"]"})");
  EXPECT_EQ(elems[1], "2");
  EXPECT_EQ(elems[2], R"("s")");
  EXPECT_EQ(rawMember(text, "missing").value(), std::nullopt);
  EXPECT_EQ(rawMember("[1]", "a").value(), std::nullopt);
  EXPECT_TRUE(rawElements("{}").value().empty());
}

// A string's end and its escapes are found at every place in and across
// the 16-byte blocks the scanner skips.
TEST(JsonReaderTest, RawStringsEndAtEveryPlace) {
  for (std::size_t len = 0; len <= 40; ++len) {
    for (std::size_t at = 0; at <= len; ++at) {
      // The body holds an escaped quote; a scanner that stopped there would cut the value short
      // and fail on the rest.
      const std::string body = std::string(at, 'a') + "\\\"" + std::string(len - at, 'b');
      const std::string text = "{\"k\":\"" + body + "\",\"n\":1}";
      EXPECT_EQ(rawMember(text, "k").value(), '"' + body + '"') << len << " " << at;
      const std::string broken =
          "{\"k\":\"" + std::string(at, 'a') + "\n" + std::string(len - at, 'b') + "\"}";
      EXPECT_FALSE(rawMember(broken, "k").has_value()) << len << " " << at;
      EXPECT_FALSE(rawMember("{\"k\":\"" + std::string(len, 'a'), "k").has_value()) << len;
    }
  }
}

// Malformed text is an error, never a hang or a read past the end.
TEST(JsonReaderTest, RawScannerRejectsMalformedText) {
  // The last entry gives its length because the NUL would otherwise end the literal early. Arrays
  // must fail in rawMember too, which means it checks the text even where no member could be
  // found.
  const std::string_view bad[] = {
      "[}", "{]", "[", "{", "{\"a\"", "{\"a\":}", "{\"a\":1,}", "[1,]", "[1 2]", "\"abc",
      "\"\\x\"", "\"\\u12\"", "01", "-", "1.", "1e", "tru", "[1]]", "{\"a\":1}}", "",
      "\"a\nb\"", "{\"a\" 1}", std::string_view("[\0]", 3),
  };
  for (std::string_view text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(rawElements(text).has_value());
    EXPECT_FALSE(rawMember(text, "a").has_value());
  }
  // This text is well formed; it is refused for its depth of 100.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  EXPECT_FALSE(rawElements(deep).has_value());
  EXPECT_EQ(rawElements(R"([-0.5e+3,true,false,null,"\u00e9\\",{}])").value().size(), 6u);
}

}  // namespace
}  // namespace korvo
