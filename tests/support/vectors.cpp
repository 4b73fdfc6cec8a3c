/*
 * Loads shared test vectors and decodes their byte strings. Failures are recorded in the running
 * test and an empty value is returned, so callers carry on.
 */
#include "support/vectors.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json_reader.h"

namespace korvo::test {

boost::json::value loadVector(const std::string& name) {
  const std::string path = std::string(KORVO_VECTORS_DIR) + "/" + name;
  auto text = readFile(path);
  if (!text) {
    ADD_FAILURE() << "vector file: " << text.error().message();
    return {};
  }
  auto v = parseJson(*text);
  if (!v) {
    ADD_FAILURE() << path << ": " << v.error().message();
    return {};
  }
  return *v;
}

Bytes unhex(const std::string& hex) {
  auto b = hexDecode(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b ? *b : Bytes{};
}

std::string vectorBytes(const boost::json::value& v) {
  // Text is taken as it stands, while {"bytes_hex": "6869"} gives "hi".
  if (v.is_string()) return std::string(v.get_string());
  const Bytes b = unhex(std::string(v.at("bytes_hex").as_string()));
  return std::string(asText(b));
}

}  // namespace korvo::test
