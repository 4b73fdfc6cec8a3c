#pragma once

#include <cstddef>

namespace korvo {

// A long-running daemon runs a small part of the code it maps: start-up
// (configuration, enrollment, certificate loading, OpenSSL's provider
// set-up) touches pages it will not run again, and the kernel maps file
// pages around every fault in blocks of 64 KiB. releaseCodePages unmaps the
// read-only segments (code and constants) of the program and of every
// loaded library; they stay in the page cache, and the pages still in use
// come back with a minor fault. Segments that are ever written (data,
// relocated constants) and objects with text relocations are left alone.
// Returns the bytes unmapped.
std::size_t releaseCodePages();

}  // namespace korvo
