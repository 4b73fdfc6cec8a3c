// The raw member scanner on any bytes: it always ends, never reads past the
// text, and agrees with the parser about every document the parser takes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto member = korvo::rawMember(text, "a");
  auto elements = korvo::rawElements(text);
  auto parsed = korvo::parseJson(text);
  if (!parsed) return 0;
  if (!member || !elements) std::abort();
  if (parsed->is_array() && elements->size() != parsed->get_array().size()) std::abort();
  if (parsed->is_object() && parsed->get_object().contains("a") != member->has_value()) {
    std::abort();
  }
  // Every span is itself a document the parser takes.
  for (std::string_view e : *elements) {
    if (!korvo::parseJson(e)) std::abort();
  }
  if (*member && !korvo::parseJson(**member)) std::abort();
  return 0;
}
