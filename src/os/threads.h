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

// The stack of every thread started here. No task recurses: the deepest
// one goes is a few frames of the joins' loops over arrays on the heap, the
// C library's write and the unwinding of an exception. Every test passes
// with stacks of 16 KiB (the least the GNU C library takes) on a plain
// build and with AddressSanitizer, whose frames carry redzones: 256 KiB is
// sixteen times that, and 64 threads reserve 16 MiB in all.
inline constexpr std::size_t thread_stack_bytes = std::size_t{256} << 10;

// One thread running `body`, joined by join() or by the destructor. Throws
// std::system_error with the host's reason when the thread cannot start.
class os_thread {
 public:
  os_thread() = default;
  explicit os_thread(std::function<void()> body);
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
