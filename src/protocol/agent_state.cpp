#include "protocol/agent_state.h"

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace korvo::protocol {

std::string encodeAgentState(const AgentState& s) {
  JsonWriter w("  ");
  encodeRecord(w, s);
  return w.take();
}

Result<AgentState> decodeAgentState(std::string_view text) {
  auto doc = parseJson(text, kMaxStoredJsonDepth);
  if (!doc) return fail(doc.error());
  return decodeRecord<AgentState>(JsonNode{&*doc, text});
}

}  // namespace korvo::protocol
