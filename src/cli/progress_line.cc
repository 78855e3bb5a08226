#include "cli/progress_line.h"

#include <chrono>
#include <string>
#include <system_error>

#include "common/progress.h"
#include "os/terminal.h"

namespace natjoin {

progress_line::progress_line(std::FILE* to, bool redraw) : to_(to), redraw_(redraw) {
  try {
    thread_ = os_thread([this] { show(); });
  } catch (const std::system_error&) {
    // The host starts no more threads: the run goes on without a line,
    // which only shows it, rather than fail for it.
    return;
  }
  if (!redraw_) return;
  run_progress::shared().watch_steps([this] {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stepped_ = true;
    }
    wake_.notify_one();
  });
  // The output's first byte on this terminal would land after the line.
  set_before_terminal_output([this] { end(); });
}

progress_line::~progress_line() {
  set_before_terminal_output({});
  end();
}

void progress_line::end() {
  std::call_once(ended_, [this] {
    if (!thread_.joinable()) return;
    run_progress::shared().watch_steps({});
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    if (shown_ && redraw_) {
      // The line is erased: what follows (a message, the output, the
      // shell's prompt) starts a clean line.
      std::fputs("\r\x1b[K", to_);
      std::fflush(to_);
    }
  });
}

void progress_line::show() {
  using namespace std::chrono_literals;
  const auto started = std::chrono::steady_clock::now();
  const auto stopping = [this] { return stopping_; };
  const auto woken = [this] { return stopping_ || stepped_; };
  std::unique_lock<std::mutex> hold(lock_);
  // Nothing for a run of under a second.
  if (wake_.wait_for(hold, 1s, stopping)) return;
  const auto period = redraw_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
  // The least time between two draws, a new step or not.
  constexpr auto least = 20ms;
  do {
    stepped_ = false;
    // Standard error may block (a terminal on hold, a full pipe): the line is
    // written without the lock, so the run's end never waits for it to set
    // stopping_. The erase comes after join(), never inside a line.
    hold.unlock();
    // The width is asked at every draw, so a resized terminal is followed; a
    // log (redraw_ false) has no width to keep to.
    const auto now = std::chrono::steady_clock::now();
    const std::string text =
        run_progress::shared().line(now, now - started, redraw_ ? standard_error_columns() : 0);
    const std::string drawn = redraw_ ? "\r" + text + "\x1b[K" : text + "\n";
    std::fwrite(drawn.data(), 1, drawn.size(), to_);
    std::fflush(to_);
    shown_ = true;
    hold.lock();
    if (wake_.wait_for(hold, least, stopping)) break;
  } while (!wake_.wait_for(hold, period - least, woken) || !stopping_);
}

}  // namespace natjoin
