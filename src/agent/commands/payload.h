// A command's payload as the actions read it. The payload is whatever JSON
// the Manager sent; anything that is not an object (absent, null,
// malformed) reads as an empty object, and each value is read by its
// expected kind without ever failing, so a wrong type is the same as a
// missing key.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvo::agent {

class Payload {
 public:
  Payload() = default;
  static Payload parse(std::string_view raw);

  // The value when it is a JSON string, else "".
  std::string string(std::string_view key) const;
  // True only for the JSON literal true; the string "true" does not count.
  bool flag(std::string_view key) const;
  // A JSON number truncated toward zero (saturating at the limits of the
  // type), else 0.
  std::int64_t number(std::string_view key) const;
  // The value itself, or nullptr when the key is absent.
  const boost::json::value* find(std::string_view key) const;

 private:
  boost::json::object object_;
};

}  // namespace korvo::agent
