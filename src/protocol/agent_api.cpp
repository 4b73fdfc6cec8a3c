#include "protocol/agent_api.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/json_reader.h"

namespace korvo::protocol {

namespace {

// A query component as an HTML form writes it: a blank as "+", everything
// but letters, digits and "-._~" as %XX.
std::string queryComponent(std::string_view s) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

using Traits = RecordTraits<EnrollResponse>;

// The node's controller is a Cluster Host's to read, not the agent's.
Result<EnrolledNode> decodeNodeID(const JsonNode& node) {
  return decodeRecordMembers<EnrolledNode>(node, std::make_tuple(RecordTraits<EnrolledNode>::kID));
}

template <typename Members>
Result<EnrollResponse> decodeAnswer(std::string_view text, const Members& members,
                                    bool objectOnly) {
  auto doc = parseJson(text);
  if (!doc) return fail(doc.error());
  if (objectOnly && !doc->is_object()) return fail("enrollment answer is not an object");
  return decodeRecordMembers<EnrollResponse>(JsonNode{&*doc, text}, members);
}

}  // namespace

std::string connectURL(std::string_view scheme, std::string_view authority, std::string_view nodeID,
                       std::int64_t assignmentEpoch) {
  std::string url(scheme == "https" ? "wss" : "ws");
  url += "://";
  url += authority;
  url += kConnectPath;
  url += "?node_id=";
  url += queryComponent(nodeID);
  url += "&assignment_epoch=";
  url += std::to_string(assignmentEpoch);
  return url;
}

Result<EnrollResponse> decodeEnrollResponse(std::string_view text) {
  static constexpr auto kAgentMembers =
      std::tuple_cat(std::make_tuple(readWith(Traits::kNode, &decodeNodeID)), Traits::kAfterNode);
  return decodeAnswer(text, kAgentMembers, false);
}

Result<EnrollResponse> decodeEnrollAssignment(std::string_view text) {
  // A bare null, which reads as an empty record, is no assignment.
  return decodeAnswer(text, Traits::kAssignmentMembers, true);
}

}  // namespace korvo::protocol
