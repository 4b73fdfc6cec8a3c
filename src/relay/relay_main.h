// korvo-cluster-host: flags, start-up checks, the downstream server and the
// orderly stop.
#pragma once

namespace korvo::relay {

int clusterHostMain(int argc, char** argv);

}  // namespace korvo::relay
