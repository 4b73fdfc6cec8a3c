// The byte-exact vectors shared with the other implementations of the
// protocol, read from the checkout's shared/vectors directory.
#pragma once

#include <boost/json/value.hpp>
#include <string>

#include "base/encoding.h"

namespace korvo::test {

// The parsed vector file, e.g. loadVector("times.json"); fails the test
// when the file is missing.
boost::json::value loadVector(const std::string& name);
// A JSON value that is either a text or {"bytes_hex": "..."}.
std::string vectorBytes(const boost::json::value& v);
Bytes unhex(const std::string& hex);

}  // namespace korvo::test
