#include "relay/relay_main.h"

int main(int argc, char** argv) { return korvo::relay::clusterHostMain(argc, argv); }
