// What a run is doing, for the progress line: the step, the share of the
// input read (or the bytes read, while its size is not known), the result
// rows written. The run notes these as it goes, a few times a second at
// most and with nothing but relaxed stores (and start's one release), so
// that noting costs nothing whether or not anyone shows them; a change of
// step, a few per relation, also takes a lock and wakes whoever watches the
// steps. The command line's progress_line (src/cli/progress_line.h) shows
// them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace natjoin {

enum class run_step { starting, reading, joining, writing };

class run_progress {
 public:
  // The one record of a run's progress.
  static run_progress& shared();

  // The run starts on an input of `input_bytes`, read from its start `at`
  // (now). Until then the input's size is unknown (a stream still coming)
  // and the line shows the bytes received (input_read) instead of a share.
  void start(std::uint64_t input_bytes,
             std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
    input_read_.store(0, std::memory_order_relaxed);
    started_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    // Released with the size: a line that sees the size sees when the reading started.
    input_bytes_.store(input_bytes, std::memory_order_release);
  }
  void step(run_step step, std::size_t relation = 0, std::size_t relations = 0);
  // `changed` is called at each step() from then on, on the run's thread,
  // until watch_steps({}) (which waits for a call under way to end): the
  // progress line draws a new step at once, so that a step too short for
  // its pace still shows.
  void watch_steps(std::function<void()> changed);
  void relation_name(std::string_view name);
  void input_read(std::uint64_t bytes) { input_read_.store(bytes, std::memory_order_relaxed); }
  // `bytes` more of the input read: a reader that takes it in stretches,
  // on several threads, notes each stretch's bytes once.
  void input_advanced(std::uint64_t bytes) {
    input_read_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void rows_written(std::uint64_t rows) { rows_.fetch_add(rows, std::memory_order_relaxed); }
  // The result has `total` rows, known `at` (now), once the last join has
  // been probed, while its rows are being written: the line then shows the
  // rows written of the total and the time the rest takes at the pace of
  // the rows written since then.
  void result_rows(std::uint64_t total,
                   std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
    result_rows_at_.store(rows_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    result_known_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    // Released with the total: a line that sees it sees when it was known.
    result_total_.store(total, std::memory_order_release);
  }

  // The line as it reads at `now`, `elapsed` after the line started, without
  // a line end, at most `columns - 1` columns wide (the last column is left
  // free: a line that fills it makes some terminals wrap), or of any width
  // when `columns` is 0 (a log):
  //   natjoin: reading relation 3 of 5 "Orders", 42% of the input read, 0 result rows written,
  //   0:03, about 0:04 left
  // and where that does not fit, the short form
  //   natjoin: reading 3/5 "Orders", 42% read, 0 rows, 0:03, 0:04 left
  // Before start the share is the bytes received ("12 MiB of the input
  // read", "12 MiB read"; whole KiB, MiB, GiB or TiB, rounded down), and
  // there is no time left. The time left is the reading's: the rest of the
  // input at the pace of the share read since start, not since the line
  // started, so that the time a stream took to come (before its size was
  // known) does not count; it shows while reading, from the second percent
  // on; nothing tells how long the joins will take. The relation's name is
  // shortened with "..." to the room left, or left out; its control bytes
  // are shown as '?', so a name never moves the cursor. A line still too
  // wide is cut at the last whole character. While the result is written
  // and its total is known (result_rows), the rows read "1234 of 5678
  // result rows written" ("1234 of 5678 rows") and the time left is the
  // writing's.
  std::string line(std::chrono::steady_clock::time_point now,
                   std::chrono::steady_clock::duration elapsed, unsigned columns = 0);

 private:
  // The result rows written as the line shows them, with the total when it is
  // known, and then in `left` the time the rest takes.
  std::string rows_text(run_step step, std::uint64_t rows,
                        std::chrono::steady_clock::time_point now, std::string& left) const;

  static constexpr std::uint64_t unknown_size = ~std::uint64_t{0};
  std::atomic<std::uint64_t> input_bytes_ = unknown_size;
  std::atomic<std::uint64_t> input_read_ = 0;
  // steady_clock ticks at start.
  std::atomic<std::chrono::steady_clock::rep> started_ = 0;
  std::atomic<std::uint64_t> rows_ = 0;
  std::atomic<std::uint64_t> result_total_ = unknown_size;
  // rows_ and steady_clock ticks when the total became known.
  std::atomic<std::uint64_t> result_rows_at_ = 0;
  std::atomic<std::chrono::steady_clock::rep> result_known_ = 0;
  std::atomic<run_step> step_ = run_step::starting;
  std::atomic<std::size_t> relation_ = 0;
  std::atomic<std::size_t> relations_ = 0;
  std::mutex name_lock_;
  std::string name_;
  std::mutex watch_lock_;
  std::function<void()> step_changed_;
};

}  // namespace natjoin
