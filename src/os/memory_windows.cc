// The host's memory on a Windows host (memory.h): the physical memory, and
// the heap's pages, as Windows maps no pages of natjoin's own.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <new>

#include "os/memory.h"

namespace natjoin {

void* allocate_pages(std::size_t bytes) { return ::operator new(bytes); }
void free_pages(void* pages, std::size_t) { ::operator delete(pages); }
void release_cached_pages() {}

std::uint64_t usable_memory() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return std::uint64_t{1} << 32;
  return status.ullTotalPhys;
}

}  // namespace natjoin
