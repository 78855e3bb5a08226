#include "common/progress.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <utility>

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

// The seconds from `from` to `to`, none when `to` is not after it.
double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(
             std::max(to - from, std::chrono::steady_clock::duration::zero()))
      .count();
}

// M:SS, the minutes growing past 59.
std::string clock_text(std::int64_t seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, seconds / 60, seconds % 60);
  return text;
}

// The length of the longest start of `text` of at most `bytes` bytes that
// does not end inside a UTF-8 sequence.
std::size_t whole_characters(std::string_view text, std::size_t bytes) {
  if (bytes >= text.size()) return text.size();
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return bytes;
}

// A name's first bytes as the line shows them: control bytes (a line end,
// an escape that would move the cursor or recolour the terminal) as '?'.
// Once they are gone, no character takes more columns than it has bytes
// (ASCII one, wide characters two of three or four bytes), so the byte count
// bounds the width.
std::string shown_name(std::string_view name) {
  constexpr std::size_t longest = 40;
  const bool cut = name.size() > longest;
  std::string shown(name.substr(0, whole_characters(name, longest)));
  for (char& byte : shown) {
    if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) byte = '?';
  }
  return cut ? shown + "..." : shown;
}

// ` "NAME"` in at most `room` bytes: the name cut with "..." to fit, or
// nothing when not even one character of it would.
std::string quoted_name(std::string_view name, std::size_t room) {
  constexpr std::string_view quotes = " \"\"";
  constexpr std::string_view ellipsis = "...";
  if (name.empty()) return {};
  if (quotes.size() + name.size() <= room) return " \"" + std::string(name) + "\"";
  if (quotes.size() + ellipsis.size() >= room) return {};
  std::string_view kept = name;
  if (kept.ends_with(ellipsis)) kept.remove_suffix(ellipsis.size());
  kept = kept.substr(0, whole_characters(kept, room - quotes.size() - ellipsis.size()));
  if (kept.empty()) return {};
  return " \"" + std::string(kept) + "...\"";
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
  if (step != run_step::writing) result_total_.store(unknown_size, std::memory_order_relaxed);
  const std::lock_guard<std::mutex> hold(watch_lock_);
  if (step_changed_) step_changed_();
}

void run_progress::watch_steps(std::function<void()> changed) {
  const std::lock_guard<std::mutex> hold(watch_lock_);
  step_changed_ = std::move(changed);
}

void run_progress::relation_name(std::string_view name) {
  const std::lock_guard<std::mutex> hold(name_lock_);
  name_.assign(name);
}

std::string run_progress::rows_text(run_step step, std::uint64_t rows,
                                    std::chrono::steady_clock::time_point now,
                                    std::string& left) const {
  const std::uint64_t result_total = result_total_.load(std::memory_order_acquire);
  std::string written = std::to_string(rows);
  if (step == run_step::writing && result_total != unknown_size) {
    written += " of " + std::to_string(result_total);
    const std::uint64_t before = result_rows_at_.load(std::memory_order_relaxed);
    if (rows > before && rows < result_total) {
      // The rest of the rows at the pace of those written since the total was known.
      const std::chrono::steady_clock::time_point known{
          std::chrono::steady_clock::duration(result_known_.load(std::memory_order_relaxed))};
      left = clock_text(static_cast<std::int64_t>(seconds_between(known, now) *
                                                  static_cast<double>(result_total - rows) /
                                                  static_cast<double>(rows - before)));
    }
  }
  return written;
}

std::string run_progress::line(std::chrono::steady_clock::time_point now,
                               std::chrono::steady_clock::duration elapsed, unsigned columns) {
  const run_step step = step_.load(std::memory_order_relaxed);
  const std::uint64_t total = input_bytes_.load(std::memory_order_acquire);
  const std::uint64_t read = input_read_.load(std::memory_order_relaxed);
  const std::uint64_t rows = rows_.load(std::memory_order_relaxed);
  const std::string relation = std::to_string(relation_.load(std::memory_order_relaxed));
  const std::string relations = std::to_string(relations_.load(std::memory_order_relaxed));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();

  std::string name;
  if (step == run_step::reading || step == run_step::joining) {
    const std::lock_guard<std::mutex> hold(name_lock_);
    name = shown_name(name_);
  }
  std::string share;
  std::string left;
  if (total == unknown_size) {
    share = byte_count(read);
  } else {
    const std::uint64_t percent =
        total == 0 ? 100 : std::min<std::uint64_t>(100, read * 100 / total);
    share = std::to_string(percent) + "%";
    if (step == run_step::reading && percent >= 1 && percent < 100) {
      // The rest of the input at the pace of what was read since start.
      const std::chrono::steady_clock::time_point started{
          std::chrono::steady_clock::duration(started_.load(std::memory_order_relaxed))};
      const double rest = static_cast<double>(total - read) / static_cast<double>(read);
      left = clock_text(static_cast<std::int64_t>(seconds_between(started, now) * rest));
    }
  }
  const std::string written = rows_text(step, rows, now, left);
  const std::string clock = clock_text(seconds);

  // Each form in two halves, the name between them.
  struct form {
    std::string before;
    std::string after;
  };
  std::string doing_long;
  std::string doing_short;
  switch (step) {
    case run_step::starting:
      doing_long = doing_short = "starting";
      break;
    case run_step::reading:
    case run_step::joining: {
      const char* verb = step == run_step::reading ? "reading" : "joining";
      doing_long = std::string(verb) + " relation " + relation + " of " + relations;
      doing_short = std::string(verb) + " " + relation + "/" + relations;
      break;
    }
    case run_step::writing:
      doing_long = "writing the result";
      doing_short = "writing";
      break;
  }
  const form forms[] = {
      {"natjoin: " + doing_long, ", " + share + " of the input read, " + written +
                                     " result rows written, " + clock +
                                     (left.empty() ? "" : ", about " + left + " left")},
      {"natjoin: " + doing_short, ", " + share + " read, " + written + " rows, " + clock +
                                      (left.empty() ? "" : ", " + left + " left")},
  };
  // The last column stays free.
  const std::size_t room = columns == 0 ? ~std::size_t{0} : columns - 1;
  for (const form& candidate : forms) {
    const std::size_t fixed = candidate.before.size() + candidate.after.size();
    if (fixed > room) continue;
    return candidate.before + quoted_name(name, room - fixed) + candidate.after;
  }
  std::string text = forms[std::size(forms) - 1].before + forms[std::size(forms) - 1].after;
  text.resize(whole_characters(text, room));
  return text;
}

}  // namespace natjoin
