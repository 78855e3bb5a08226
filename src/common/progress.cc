#include "common/progress.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>

namespace natjoin {

namespace {

// `bytes` in the largest unit of 1024 that it holds once (KiB at least),
// rounded down: at most four digits and the unit.
std::string byte_count(std::uint64_t bytes) {
  constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  std::uint64_t count = bytes / 1024;
  std::size_t unit = 0;
  while (count >= 1024 && unit + 1 < std::size(units)) {
    count /= 1024;
    ++unit;
  }
  return std::to_string(count) + " " + units[unit];
}

}  // namespace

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
  if (total == unknown_size) {
    text += ", " + byte_count(read);
  } else {
    const std::uint64_t percent =
        total == 0 ? 100 : std::min<std::uint64_t>(100, read * 100 / total);
    text += ", " + std::to_string(percent) + "%";
  }
  text += " of the input read, " + std::to_string(rows_.load(std::memory_order_relaxed)) +
          " result rows written, ";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  char clock[32];
  std::snprintf(clock, sizeof clock, "%" PRId64 ":%02" PRId64, static_cast<std::int64_t>(seconds / 60),
                static_cast<std::int64_t>(seconds % 60));
  return text + clock;
}

}  // namespace natjoin
