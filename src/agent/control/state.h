// The agent state file and the files kept beside it: loading and saving
// the state, the atomic writer of the journal and the ledger, setting aside
// files of another control identity, the device key check and the
// certificate renewal decision.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/times.h"
#include "protocol/agent_state.h"

namespace korvo::agent {

using protocol::AgentState;

// A missing file is reported as such (isNotFound), so the caller can start
// from an empty state; a file that does not decode is an error.
Result<AgentState> loadState(const std::string& path);
// Writes the whole document through path + ".tmp": flushed to disk before
// it is renamed over the state file, and the directory flushed after, so a
// crash never leaves an empty or partial state file.
Result<void> saveState(const std::string& path, const AgentState& state,
                       FileLayer& files = realFiles());

// The atomic, durable JSON writer of the journal and the ledger. `pattern`
// names the temporary file, "*" replaced by a random number.
Result<void> saveAgentJSONFile(const std::string& path, std::string_view json,
                               const std::string& pattern, FileLayer& files = realFiles());

// Renames the file to path + ".orphaned-" + the UTC time, e.g.
// ".orphaned-20240131T235959.000000000Z".
Result<void> isolateAgentStateFile(const std::string& path, std::string_view description,
                                   const Time& now = Time::now());

// Creates the device key when there is none and checks that the stored
// identity belongs to it.
Result<AgentState> ensureDeviceIdentity(AgentState state);

// Whether enrollment is needed for the client certificate: none stored
// while one is required, or one that ends within 6 hours.
bool deviceCertificateNeedsRenewal(bool requireMTLS, const Time& now, const AgentState& state);

}  // namespace korvo::agent
