#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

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

// glibc gives the free top of a heap back to the system once it passes
// 128 KiB, and serves blocks from 128 KiB up (a threshold that moves) with
// mappings of their own. A program that moves messages of tens of KiB then
// pays page faults for every message: its buffers are unmapped when freed
// and faulted in again for the next one. Up to 16 MiB free at the top of a
// heap is kept, and only blocks of 4 MiB and more get mappings of their
// own; malloc_trim gives the free memory back when the program is quiet.
void keepFreedHeapForReuse();

// The opposite trade, for a server that holds a few large messages at a
// time among many small ones (the relay, with messages of up to 24 MiB):
// blocks of 1 MiB and more get mappings of their own, given back when
// freed, and the threshold stays there. Left alone, glibc raises it to the
// largest block freed so far, and every later message of that size stays
// in its heaps once freed.
void giveLargeBlocksBack();

// Gives back what a burst of work freed. A storm of TLS handshakes (a
// restarted relay, a parent that comes back) allocates far more than the
// sessions it leaves behind hold, and frees it among them: glibc keeps those
// pages, spread through every thread's heap, until malloc_trim returns them
// page by page. settle() is called at a steady pace with a running count of
// the work (a counter that only grows); it trims once at least `burst` units
// came since the last trim and the interval just past brought fewer than
// `quiet`, so a trim (which walks every heap) waits for the storm's end and
// a steady trickle never pays for one.
class TrimAfterBurst {
 public:
  TrimAfterBurst(std::uint64_t burst, std::uint64_t quiet,
                 std::function<void()> trim = defaultTrim);

  // True when this call trimmed.
  bool settle(std::uint64_t total);

  static void defaultTrim();

 private:
  std::uint64_t burst_, quiet_;
  std::function<void()> trim_;
  std::uint64_t lastTrim_ = 0, lastSeen_ = 0;
};

}  // namespace korvo
