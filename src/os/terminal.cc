// What both hosts share of the console around a run (terminal.h).

#include "os/terminal.h"

#include <mutex>
#include <utility>

namespace natjoin {

namespace {

struct terminal_output_hook {
  std::mutex lock;
  std::function<void()> before;
};

terminal_output_hook& hook() {
  static terminal_output_hook shared;
  return shared;
}

}  // namespace

void set_before_terminal_output(std::function<void()> before) {
  terminal_output_hook& shared = hook();
  const std::lock_guard<std::mutex> hold(shared.lock);
  shared.before = std::move(before);
}

void before_terminal_output() {
  terminal_output_hook& shared = hook();
  const std::lock_guard<std::mutex> hold(shared.lock);
  // Taken out first: once is enough, and the call may end the hook's owner.
  const std::function<void()> before = std::exchange(shared.before, {});
  if (before) before();
}

}  // namespace natjoin
