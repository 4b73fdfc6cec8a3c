#include "agent/agent_main.h"

int main(int argc, char** argv) { return korvo::agent::agentMain(argc, argv); }
