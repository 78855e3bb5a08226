// The threads of a run as the host starts them: each with a stack of a set
// size rather than the host's default (on Linux the limit on the main
// thread's stack, 8 MiB unless changed, reserved again for every thread),
// and, with the GNU C library, a bound on the heaps it keeps for threads.
// Neither goes through the memory ledger, so both are kept small and fixed:
// under a limit on address space, the thread count must not decide whether
// a run fits. Also the processors the process may run on. Its POSIX and
// Windows halves are threads_posix.cc and threads_windows.cc, of which CMake
// builds the host's, beside threads.cc.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace natjoin {

// The stack of a thread started here. No task recurses: the deepest one
// goes is a few frames of the joins' loops over arrays on the heap, the C
// library's write and the unwinding of an exception. Every test passes with
// stacks of 16 KiB (the least the GNU C library takes) on a plain build and
// with AddressSanitizer, whose frames carry redzones: a thread of its own
// (the output's writer, the progress line) takes 256 KiB, sixteen times
// that.
inline constexpr std::size_t thread_stack_bytes = std::size_t{256} << 10;
// The threads of a pool share this much of stack between them, so that what
// they reserve does not grow with their count: 64 threads take 256 KiB
// each, more take less, down to least_pool_stack_bytes, twice what every
// test needs, which the most threads a run takes (1024) share 32 MiB of.
inline constexpr std::size_t pool_stacks_bytes = std::size_t{16} << 20;
inline constexpr std::size_t least_pool_stack_bytes = std::size_t{32} << 10;

// The stack of each of the `threads` of a pool.
inline std::size_t pool_stack_bytes(std::size_t threads) {
  const std::size_t share = pool_stacks_bytes / (threads == 0 ? 1 : threads);
  return share < least_pool_stack_bytes ? least_pool_stack_bytes
         : share > thread_stack_bytes   ? thread_stack_bytes
                                        : share;
}

// One thread running `body` on a stack of `stack_bytes`, joined by join() or
// by the destructor. Throws std::system_error with the host's reason when the
// thread cannot start.
class os_thread {
 public:
  os_thread() = default;
  explicit os_thread(std::function<void()> body, std::size_t stack_bytes = thread_stack_bytes);
  ~os_thread();
  os_thread(os_thread&& other) noexcept;
  os_thread& operator=(os_thread&& other) noexcept;
  os_thread(const os_thread&) = delete;
  os_thread& operator=(const os_thread&) = delete;

  bool joinable() const { return body_ != nullptr; }
  // Waits for the thread to end.
  void join();

 private:
  // What the thread runs; kept here, as it must outlive the thread.
  std::unique_ptr<std::function<void()>> body_;
#ifdef _WIN32
  void* handle_ = nullptr;  // the thread's HANDLE
#else
  pthread_t handle_{};
#endif
};

// The processors this process may run on (its affinity mask where the host
// has one, else the processors the host reports), at least 1.
std::size_t processors_available();

}  // namespace natjoin
