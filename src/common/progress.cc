#include "common/progress.h"

#include <algorithm>
#include <cinttypes>

namespace natjoin {

run_progress& run_progress::shared() {
  static run_progress progress;
  return progress;
}

void run_progress::step(run_step step, std::size_t relation, std::size_t relations) {
  relation_.store(relation, std::memory_order_relaxed);
  relations_.store(relations, std::memory_order_relaxed);
  step_.store(step, std::memory_order_relaxed);
  if (step == run_step::reading) relation_name({});
}

void run_progress::relation_name(std::string_view name) {
  const std::lock_guard<std::mutex> hold(name_lock_);
  name_.assign(name);
}

std::string run_progress::line(std::chrono::steady_clock::duration elapsed) {
  std::string text = "natjoin: ";
  switch (step_.load(std::memory_order_relaxed)) {
    case run_step::starting:
      text += "starting";
      break;
    case run_step::reading:
    case run_step::joining: {
      text += step_.load(std::memory_order_relaxed) == run_step::reading ? "reading" : "joining";
      text += " relation " + std::to_string(relation_.load(std::memory_order_relaxed)) + " of " +
              std::to_string(relations_.load(std::memory_order_relaxed));
      const std::lock_guard<std::mutex> hold(name_lock_);
      if (!name_.empty()) {
        // A name is shown as far as it fits a line.
        text += " \"" + name_.substr(0, 40) + (name_.size() > 40 ? "...\"" : "\"");
      }
      break;
    }
    case run_step::writing:
      text += "writing the result";
      break;
  }
  const std::uint64_t total = input_bytes_.load(std::memory_order_relaxed);
  const std::uint64_t read = input_read_.load(std::memory_order_relaxed);
  const std::uint64_t percent = total == 0 ? 100 : std::min<std::uint64_t>(100, read * 100 / total);
  text += ", " + std::to_string(percent) + "% of the input read, " +
          std::to_string(rows_.load(std::memory_order_relaxed)) + " result rows written, ";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  char clock[32];
  std::snprintf(clock, sizeof clock, "%" PRId64 ":%02" PRId64, static_cast<std::int64_t>(seconds / 60),
                static_cast<std::int64_t>(seconds % 60));
  return text + clock;
}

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
