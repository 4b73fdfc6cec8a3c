// Errors as values. An Error carries a message and, when it wraps another
// error, that cause; sentinel errors are recognised by identity through any
// number of wraps, so callers never compare message texts.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace korvo {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A fixed error value; copies keep the identity, and so do wraps of it.
  static Error sentinel(std::string message);
  // A platform error: "<what>: <strerror>" with the code kept for tests
  // such as isNotFound().
  static Error fromErrno(std::string_view what, int errnum);
  static Error fromCode(std::string_view what, std::error_code code);

  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept { return message_.c_str(); }

  // "context: inner", keeping this error as the cause.
  Error wrap(std::string_view context) const;
  // An error with its own whole text that still is `inner` by identity, for
  // texts that put the wrapped error elsewhere than at the end.
  static Error wrapping(const Error& inner, std::string message);

  // True when this error, or any error it wraps, is `target` (a sentinel).
  bool is(const Error& target) const noexcept;
  // The first platform error code in the chain, or an empty code.
  std::error_code code() const noexcept;

 private:
  std::string message_;
  std::shared_ptr<const int> identity_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// A value, or the error that kept it from being made. One dropped unread
// hides a failure, so the compiler refuses it: a caller handles the error,
// or discards it on purpose with `(void)` and a word why.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  using std::expected<T, Error>::operator=;
};

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

inline bool isError(const Error& err, const Error& target) noexcept {
  return err.is(target);
}
bool isNotFound(const Error& err) noexcept;

}  // namespace korvo
