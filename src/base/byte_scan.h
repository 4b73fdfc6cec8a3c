#pragma once

// Skipping runs of ordinary bytes 16 at a time. The vector compares are
// GCC's generic vectors: SSE2 on x86-64, NEON on arm64, plain code
// elsewhere.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace korvo::bytescan {

using Block = unsigned char __attribute__((vector_size(16)));
// A compare's result: every byte 0 or 0xFF.
using Mask = signed char __attribute__((vector_size(16)));

inline Block load(const char* p) {
  Block b;
  std::memcpy(&b, p, sizeof b);
  return b;
}

inline bool any(Mask m) {
  std::uint64_t lo, hi;
  std::memcpy(&lo, &m, 8);
  std::memcpy(&hi, reinterpret_cast<const char*>(&m) + 8, 8);
  return (lo | hi) != 0;
}

// The start of the first whole block from `i` in which `special(block)`
// marks a byte, or of the last part shorter than a block.
template <typename Special>
std::size_t skipPlainBlocks(std::string_view s, std::size_t i, Special special) {
  while (s.size() - i >= sizeof(Block) && !any(special(load(s.data() + i)))) i += sizeof(Block);
  return i;
}

}  // namespace korvo::bytescan
