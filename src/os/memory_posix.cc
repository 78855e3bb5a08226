// The host's memory on a POSIX host (memory.h): what the process may use
// (the physical memory, its control group's limit, its limits), and
// anonymous mappings with a cache of the last ones given back where the host
// has mremap and huge pages, else the heap's pages.

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <sstream>
#include <string>

#include "os/memory.h"

namespace natjoin {

std::size_t whole_pages(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

#if !defined(MADV_HUGEPAGE) || !defined(MREMAP_MAYMOVE)

void* allocate_pages(std::size_t bytes) { return ::operator new(bytes); }
void free_pages(void* pages, std::size_t) { ::operator delete(pages); }
void release_cached_pages() {}

#else

namespace {

// Arrays given back, kept for the next array that fits: a run frees and
// asks again for arrays of similar sizes at every join, and pages the kernel
// must clear afresh cost more than the work done in them. Only the last few
// are kept, and all of them go back to the kernel before any new mapping,
// so the cache never raises the peak above what was in use before.
class page_cache {
 public:
  void* take(std::size_t bytes) {
    const std::lock_guard<std::mutex> hold(lock_);
    const std::size_t wanted = round_up(bytes);
    // The smallest block that holds `bytes`, else the largest one, grown.
    std::size_t best = kept_;
    for (std::size_t at = 0; at < kept_; ++at) {
      if (best == kept_) {
        best = at;
      } else if (blocks_[at].bytes >= wanted) {
        if (blocks_[best].bytes < wanted || blocks_[at].bytes < blocks_[best].bytes) best = at;
      } else if (blocks_[best].bytes < wanted && blocks_[at].bytes > blocks_[best].bytes) {
        best = at;
      }
    }
    if (best == kept_) return nullptr;
    block found = blocks_[best];
    blocks_[best] = blocks_[--kept_];
    // The others go back to the kernel, so the cache never holds pages that
    // a larger array could not use.
    for (std::size_t at = 0; at < kept_; ++at) ::munmap(blocks_[at].pages, blocks_[at].bytes);
    kept_ = 0;
    if (found.bytes > wanted) {
      // The tail past what is asked for goes back; the block then has the
      // size its owner will give back.
      ::munmap(static_cast<char*>(found.pages) + wanted, found.bytes - wanted);
    } else if (found.bytes < wanted) {
      // Its pages are kept and only the new ones are cleared.
      void* grown = ::mremap(found.pages, found.bytes, wanted, MREMAP_MAYMOVE);
      if (grown == MAP_FAILED) {
        ::munmap(found.pages, found.bytes);
        return nullptr;
      }
      ::madvise(grown, wanted, MADV_HUGEPAGE);
      found.pages = grown;
    }
    return found.pages;
  }

  void give(void* pages, std::size_t bytes) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (kept_ == capacity) {
      ::munmap(blocks_[0].pages, blocks_[0].bytes);
      blocks_[0] = blocks_[--kept_];
    }
    blocks_[kept_++] = {pages, round_up(bytes)};
  }

  // Every block goes back to the kernel.
  void release() {
    const std::lock_guard<std::mutex> hold(lock_);
    for (std::size_t at = 0; at < kept_; ++at) ::munmap(blocks_[at].pages, blocks_[at].bytes);
    kept_ = 0;
  }

  static std::size_t round_up(std::size_t bytes) { return whole_pages(bytes); }

 private:
  struct block {
    void* pages;
    std::size_t bytes;
  };
  static constexpr std::size_t capacity = 8;
  std::mutex lock_;
  block blocks_[capacity] = {};
  std::size_t kept_ = 0;
};

page_cache& cached_pages() {
  // Never destroyed: arrays may be given back while the program exits.
  static page_cache& cache = *new page_cache;
  return cache;
}

}  // namespace

void* allocate_pages(std::size_t bytes) {
  if (void* reused = cached_pages().take(bytes)) return reused;
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  // Only a hint: without huge pages the array simply takes small ones.
  ::madvise(pages, bytes, MADV_HUGEPAGE);
  return pages;
}
void free_pages(void* pages, std::size_t bytes) { cached_pages().give(pages, bytes); }
void release_cached_pages() { cached_pages().release(); }

#endif

namespace {

// The first number in the file at `path`, or 0 when it holds none (cgroup v2
// says "max" for no limit).
std::uint64_t number_in(const std::string& path) {
  std::ifstream file(path);
  std::uint64_t number = 0;
  if (!(file >> number)) return 0;
  return number;
}

// The memory limit of this process's control group, or 0 when none is set.
std::uint64_t control_group_limit() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  std::uint64_t limit = 0;
  const auto take = [&limit](std::uint64_t found) {
    // v1 reports "no limit" as a number near 2^63.
    if (found != 0 && found < (std::uint64_t{1} << 62) && (limit == 0 || found < limit)) {
      limit = found;
    }
  };
  while (std::getline(groups, line)) {
    // hierarchy-ID:controllers:path
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      take(number_in("/sys/fs/cgroup" + path + "/memory.max"));
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      take(number_in("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes"));
    }
  }
  return limit;
}

// The kibibytes on the line starting with `field` in /proc/self/status
// (Linux), or 0 where there is no such line.
std::uint64_t status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size(), field) != 0) continue;
    std::uint64_t kib = 0;
    std::istringstream(line.substr(field.size())) >> kib;
    return kib;
  }
  return 0;
}

// What the limit `resource` (setrlimit) leaves this process beside what it
// holds already, as the /proc/self/status line `field` counts it; no limit
// is the largest number.
std::uint64_t limit_left(int resource, const std::string& field) {
  struct rlimit limit {};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  const auto most = static_cast<std::uint64_t>(limit.rlim_cur);
  const std::uint64_t held = status_kib(field) * 1024;
  return held < most ? most - held : 0;
}

}  // namespace

std::uint64_t usable_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::uint64_t memory = pages > 0 && page > 0
                             ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                             : std::uint64_t{1} << 32;
  const std::uint64_t group = control_group_limit();
  if (group != 0 && group < memory) memory = group;
  // Every mapping counts against the limit on address space (ulimit -v),
  // the mapped input and the threads' stacks included; the anonymous ones
  // against the limit on data.
  memory = std::min(memory, limit_left(RLIMIT_AS, "VmSize:"));
#ifdef RLIMIT_DATA
  memory = std::min(memory, limit_left(RLIMIT_DATA, "VmData:"));
#endif
  return memory;
}

}  // namespace natjoin
