/*
 * Turns a bad method or header field into an error that quotes the method or field name, but never
 * the rejected value.
 */
#include "transport/http_fields.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace korvo::transport {
namespace {

bool isToken(std::string_view s) {
  const auto tchar = [](unsigned char c) {
    // strchr also finds the list's terminating NUL, so a zero byte is ruled out first.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
  };
  // all_of holds for an empty range, so emptiness needs its own test.
  return !s.empty() && std::all_of(s.begin(), s.end(), tchar);
}

}  // namespace

Result<void> checkMethod(std::string_view method) {
  if (!isToken(method)) return fail("invalid method " + quote(method));
  return {};
}

Result<void> checkHeaderField(std::string_view name, std::string_view value) {
  if (!isToken(name)) return fail("invalid header field name " + quote(name));
  // As unsigned char, bytes from 0x80 up pass; as negative chars they would fall below 0x20.
  const bool control = std::any_of(value.begin(), value.end(), [](unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
  if (control) return fail("invalid header field value for " + quote(name));
  return {};
}

}  // namespace korvo::transport
