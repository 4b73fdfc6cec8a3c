// Checks of what a caller puts into a request line and header lines. Beast
// writes methods and header fields as it is given them, so a CR or LF
// would start a line of its own (another header, or another request).
#pragma once

#include <string_view>

#include "base/error.h"

namespace korvo::transport {

// A method is an HTTP token (RFC 9110 section 5.6.2).
Result<void> checkMethod(std::string_view method);
// A header name is a token; a value holds no control character but tab.
Result<void> checkHeaderField(std::string_view name, std::string_view value);

}  // namespace korvo::transport
