// The threads of a run on a POSIX host (threads.h): POSIX threads with a
// stack of the size asked for (threads.h), and with the GNU C library one heap for all.

#include <pthread.h>
#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "os/threads.h"

namespace natjoin {

namespace {

// Runs a thread's body; nothing may escape a thread (std::thread ends the
// program the same way).
extern "C" void* thread_entry(void* body) noexcept {
  (*static_cast<std::function<void()>*>(body))();
  return nullptr;
}

// Bounds the heaps the C library keeps for threads, once, before the first
// thread starts. The GNU C library gives a thread that finds the heaps busy
// a heap of its own, up to 8 per processor, each reserving 64 MiB of
// address space (128 MiB while it looks for an aligned place), none of it
// in the ledger: on 8 threads, more than a limit on address space of a few
// hundred MiB holds. natjoin's arrays do not come from the heap
// (large_allocator maps their pages) and no hot path allocates, so the
// threads meet on the heap rarely, and the per-thread caches in front of it
// take most of what they do ask for: one heap, the main one, which grows
// by what is asked and reserves nothing ahead. chain3 at 3,000,000 rows on 8
// threads took no longer with it than with a heap per thread. A bound the
// user set (MALLOC_ARENA_MAX) is theirs to keep.
void bound_thread_heaps() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 1);
  });
#endif
}

}  // namespace

os_thread::os_thread(std::function<void()> body, std::size_t stack_bytes)
    : body_(std::make_unique<std::function<void()>>(std::move(body))) {
  bound_thread_heaps();
  pthread_attr_t attributes;
  int error = ::pthread_attr_init(&attributes);
  if (error == 0) {
    std::size_t stack = stack_bytes;
#ifdef PTHREAD_STACK_MIN
    stack = std::max<std::size_t>(stack, PTHREAD_STACK_MIN);
#endif
    error = ::pthread_attr_setstacksize(&attributes, stack);
    if (error == 0) error = ::pthread_create(&handle_, &attributes, thread_entry, body_.get());
    ::pthread_attr_destroy(&attributes);
  }
  if (error != 0) {
    body_.reset();
    throw std::system_error(error, std::generic_category());
  }
}

void os_thread::join() {
  if (!joinable()) return;
  ::pthread_join(handle_, nullptr);
  body_.reset();
}

std::size_t processors_available() {
  std::size_t count = 0;
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    count = static_cast<std::size_t>(CPU_COUNT(&allowed));
  }
#endif
  if (count == 0) count = std::thread::hardware_concurrency();
  return std::max<std::size_t>(count, 1);
}

}  // namespace natjoin
