#pragma once

namespace korvo::agent {

// The whole life of the korvo-agent process; returns its exit status.
int agentMain(int argc, char** argv);

}  // namespace korvo::agent
