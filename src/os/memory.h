// The host's memory: how much this process may use, and the pages behind
// large_allocator (with a cache of the last pages given back). The POSIX and
// the Windows halves are memory_posix.cc and memory_windows.cc, of which
// CMake builds the host's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace natjoin {

// The memory this process may use: the smallest of the physical memory, the
// limit of its control group, and what its limits on address space and on
// data (RLIMIT_AS, RLIMIT_DATA), when set, leave beside what it holds at the
// call: asked again once the input is mapped, the answer leaves the input
// out.
std::uint64_t usable_memory();

// Pages for `bytes` bytes, or std::bad_alloc. Their contents are unspecified:
// pages given back are handed out again. (Where the host maps no pages of
// its own, these are the heap's.)
void* allocate_pages(std::size_t bytes);
// Gives back pages from allocate_pages(bytes), with the same `bytes`.
void free_pages(void* pages, std::size_t bytes);
// Gives the pages kept for reuse back to the kernel: for a run about to
// work in memory of other kinds, such as a join on disk.
void release_cached_pages();

#ifndef _WIN32
// `bytes` rounded up to whole pages of the host.
std::size_t whole_pages(std::size_t bytes);
#endif

}  // namespace natjoin
