#include "base/resident.h"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace korvo {
namespace {

bool hasTextRelocations(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + ph.p_vaddr);
    for (; dyn->d_tag != DT_NULL; ++dyn) {
      if (dyn->d_tag == DT_TEXTREL) return true;
      if (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

// The kernel's own object (the vDSO) is not a file's.
bool isKernelObject(const dl_phdr_info& info) {
  const std::uintptr_t vdso = ::getauxval(AT_SYSINFO_EHDR);
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && info.dlpi_addr + ph.p_vaddr == vdso) return true;
  }
  return false;
}

int releaseObject(dl_phdr_info* info, std::size_t, void* data) {
  auto& released = *static_cast<std::size_t*>(data);
  if (isKernelObject(*info) || hasTextRelocations(*info)) return 0;
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    // Whole pages only: a page shared with a neighbouring segment stays.
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + ph.p_memsz) & ~(page - 1);
    if (end <= first) continue;
    // Locked pages refuse; they stay.
    if (::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED) == 0) {
      released += end - first;
    }
  }
  return 0;
}

}  // namespace

std::size_t releaseCodePages() {
  std::size_t released = 0;
  // The loader's lock is held throughout: no library comes or goes meanwhile.
  ::dl_iterate_phdr(&releaseObject, &released);
  return released;
}

void keepFreedHeapForReuse() {
  ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

void giveLargeBlocksBack() { ::mallopt(M_MMAP_THRESHOLD, 256 << 10); }

TrimAfterBurst::TrimAfterBurst(std::uint64_t burst, std::uint64_t quiet,
                               std::function<void()> trim)
    : burst_(burst), quiet_(quiet), trim_(std::move(trim)) {}

bool TrimAfterBurst::settle(std::uint64_t total) {
  const std::uint64_t recent = total - lastSeen_;
  lastSeen_ = total;
  if (total - lastTrim_ < burst_ || recent >= quiet_) return false;
  lastTrim_ = total;
  trim_();
  return true;
}

void TrimAfterBurst::defaultTrim() { ::malloc_trim(0); }

}  // namespace korvo
