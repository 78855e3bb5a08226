/*
 * Lets threads be moved and joined on destruction; joinable() looks at body_ alone, so a source
 * whose body_ was moved has nothing to join.
 */
#include "os/threads.h"

#include <utility>

namespace natjoin {

os_thread::~os_thread() {
  if (joinable()) join();
}

os_thread::os_thread(os_thread&& other) noexcept
    : body_(std::move(other.body_)), handle_(other.handle_) {}

os_thread& os_thread::operator=(os_thread&& other) noexcept {
  if (this != &other) {
    if (joinable()) join();
    body_ = std::move(other.body_);
    handle_ = other.handle_;
  }
  return *this;
}

}  // namespace natjoin
