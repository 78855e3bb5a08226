// The threads of a run on a Windows host (threads.h): threads of the C
// runtime with a stack of the size asked for reserved.

#include <process.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#include "os/threads.h"

namespace natjoin {

namespace {

// Runs a thread's body; nothing may escape a thread (std::thread ends the
// program the same way).
unsigned __stdcall thread_entry(void* body) noexcept {
  (*static_cast<std::function<void()>*>(body))();
  return 0;
}

}  // namespace

os_thread::os_thread(std::function<void()> body, std::size_t stack_bytes)
    : body_(std::make_unique<std::function<void()>>(std::move(body))) {
  // The size is what is reserved; pages are committed as the stack grows.
  const std::uintptr_t started =
      ::_beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), thread_entry, body_.get(),
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (started == 0) {
    const int error = errno;
    body_.reset();
    throw std::system_error(error, std::generic_category());
  }
  handle_ = reinterpret_cast<void*>(started);
}

void os_thread::join() {
  if (!joinable()) return;
  ::WaitForSingleObject(handle_, INFINITE);
  ::CloseHandle(handle_);
  handle_ = nullptr;
  body_.reset();
}

std::size_t processors_available() {
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

}  // namespace natjoin
