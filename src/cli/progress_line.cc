#include "cli/progress_line.h"

#include <chrono>
#include <string>

#include "common/progress.h"

namespace natjoin {

progress_line::progress_line(std::FILE* to, bool redraw)
    : to_(to), redraw_(redraw), thread_([this] { show(); }) {}

progress_line::~progress_line() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  stop_.notify_one();
  thread_.join();
  if (shown_ && redraw_) {
    // The line is erased: what follows (a message, the shell's prompt) starts
    // a clean line.
    std::fputs("\r\x1b[K", to_);
    std::fflush(to_);
  }
}

void progress_line::show() {
  using namespace std::chrono_literals;
  const auto started = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> hold(lock_);
  // Nothing for a run of under a second.
  if (stop_.wait_for(hold, 1s, [this] { return stopping_; })) return;
  const auto period = redraw_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
  do {
    const std::string text = run_progress::shared().line(std::chrono::steady_clock::now() - started);
    if (redraw_) {
      std::fprintf(to_, "\r%s\x1b[K", text.c_str());
    } else {
      std::fprintf(to_, "%s\n", text.c_str());
    }
    std::fflush(to_);
    shown_ = true;
  } while (!stop_.wait_for(hold, period, [this] { return stopping_; }));
}

}  // namespace natjoin
