// Fails the Nth file-system call on files under one directory, at the C
// library boundary, for writers that do not go through a FileLayer (the
// artifact cache, installations, the agent's own update). A test binary
// that links syscall_faults.cpp replaces write, writev, pwrite, fsync,
// fdatasync, rename and link with versions that pass everything through
// unless armed; armed, they count the calls that touch a path under the
// directory (directory flushes included) and fail the chosen one with EIO.
// A failing write first writes half of its bytes, as a disk that fills up
// part way does.
#pragma once

#include <string>

namespace korvo::test {

class SyscallFaults {
 public:
  // Counts calls under `dir` from now on and fails the one numbered
  // `failAt` (from 0); a negative `failAt` only counts.
  SyscallFaults(std::string dir, int failAt);
  ~SyscallFaults();
  SyscallFaults(const SyscallFaults&) = delete;
  SyscallFaults& operator=(const SyscallFaults&) = delete;

  int calls() const;
  bool tripped() const;
  // What the failed call was, e.g. "rename /tmp/x/a.tmp", for messages.
  std::string failed() const;
};

}  // namespace korvo::test
