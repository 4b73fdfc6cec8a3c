/*
 * Builds error values linked to their causes and searches those links. Wrapping copies the wrapped
 * error into a shared constant cause, so copies of an error can share one chain. is() and code()
 * walk from the outermost error inwards and stop at the first match.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace korvo {

Error Error::sentinel(std::string message) {
  Error e(std::move(message));
  // The address of this allocation is the identity, not the 0 in it, so two sentinels of equal
  // text stay distinct.
  e.identity_ = std::make_shared<const int>(0);
  return e;
}

Error Error::fromErrno(std::string_view what, int errnum) {
  return fromCode(what, std::error_code(errnum, std::generic_category()));
}

Error Error::fromCode(std::string_view what, std::error_code code) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += code.message();
  Error e(std::move(text));
  e.code_ = code;
  return e;
}

Error Error::wrap(std::string_view context) const {
  std::string text(context);
  text += ": ";
  text += message_;
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::wrapping(const Error& inner, std::string message) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(inner);
  return e;
}

bool Error::is(const Error& target) const noexcept {
  // Without this check, two plain errors would match, as both identities are null.
  if (!target.identity_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->identity_ == target.identity_) return true;
  }
  return false;
}

std::error_code Error::code() const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_) return e->code_;
  }
  return {};
}

bool isNotFound(const Error& err) noexcept {
  return err.code() == std::errc::no_such_file_or_directory;
}

}  // namespace korvo
