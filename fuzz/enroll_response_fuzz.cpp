// Enrollment answers as a parent sends them, read by the agent (the whole
// answer) and by a Cluster Host (the assignment it keeps): decoding never
// crashes; what the agent decodes encodes and decodes again to the same
// record; and where both read an answer, they read the same assignment.
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "protocol/agent_api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace protocol = korvo::protocol;
  using korvo::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto agent = protocol::decodeEnrollResponse(text);
  auto host = protocol::decodeEnrollAssignment(text);
  if (!agent) return 0;
  auto again = protocol::decodeEnrollResponse(protocol::encodeJson(*agent));
  check(again.has_value());
  if (korvo::fuzz::validUTF8(text)) check(*again == *agent);
  if (host) {
    check(host->Node.ID == agent->Node.ID && host->ConnectionToken == agent->ConnectionToken &&
          host->AssignmentEpoch == agent->AssignmentEpoch &&
          host->ControllerNodeID == agent->ControllerNodeID);
  }
  return 0;
}
