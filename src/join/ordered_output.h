// Output made in pieces on every thread and written in the pieces' order.
// The pieces are numbered before any is made, and each is written after every
// piece with a lower number: the bytes never depend on which thread made
// which piece, or how many threads there are.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/workers.h"
#include "format/output_buffer.h"
#include "format/text_column.h"

namespace natjoin {

// Pieces made at once per thread: enough to keep every thread busy while one
// writes.
inline constexpr std::size_t pieces_per_thread = 4;

// How a write in pieces is cut, so that what it holds stays within a number
// of bytes whatever the thread count: `set_size` pieces are made at once
// (two sets are held), each of at most `piece_rows` rows. A set size of 0
// writes every piece straight into the output on the calling thread, with
// nothing held: on one thread, or when the bytes would not hold two pieces.
struct writing_plan {
  std::size_t set_size = 0;
  std::uint64_t piece_rows = 1;

  // The plan for rows of at most `row_bytes` bytes each, at most
  // `wanted_rows` rows a piece, on `threads` threads, within `most_bytes`.
  static writing_plan within(std::uint64_t most_bytes, std::size_t threads,
                             std::uint64_t wanted_rows, std::uint64_t row_bytes) {
    writing_plan plan;
    plan.piece_rows =
        std::clamp<std::uint64_t>(piece_target_bytes / std::max<std::uint64_t>(row_bytes, 1), 1,
                                  std::max<std::uint64_t>(wanted_rows, 1));
    if (threads <= 1) return plan;
    const std::uint64_t sets = most_bytes / (2 * piece_bytes(plan.piece_rows, row_bytes));
    plan.set_size = static_cast<std::size_t>(
        std::min<std::uint64_t>(sets, std::uint64_t{threads} * pieces_per_thread));
    if (plan.set_size < 2) plan.set_size = 0;
    return plan;
  }

  // The most a piece's buffer takes: a growing_buffer doubles, starts at 64
  // KiB and keeps room for one more value beyond what it holds.
  static std::uint64_t piece_bytes(std::uint64_t rows, std::uint64_t row_bytes) {
    constexpr std::uint64_t least = std::uint64_t{64} << 10;
    constexpr std::uint64_t room = 2 * cut_copy_room(longest_cut);
    return std::max(least, 2 * (rows * row_bytes + room));
  }
  // What a piece aims at: large enough that pieces are few, small enough
  // that a set of them stays in the caches.
  static constexpr std::uint64_t piece_target_bytes = std::uint64_t{256} << 10;
};

// Each call to write makes its pieces on every thread, a set at a time,
// while one task writes the pieces made before them: the output grows in
// order as the next pieces are made, and at most two sets of pieces are
// held, as the plan allows. A failure in any task (a write that fails,
// memory that runs out) reaches the caller of write, as it would on one
// thread.
class ordered_writer {
 public:
  ordered_writer(workers& threads, output_buffer& out, writing_plan plan)
      : threads_(threads), out_(out), sets_{buffers(plan), buffers(plan)} {}

  // Makes pieces [0, pieces) with format(piece, buffer) and writes them
  // after every piece given before.
  // With a set size of 0 the pieces go straight into `out`, with nothing held.
  // `format` takes the buffer as a template parameter: a growing_buffer, or
  // the output_buffer itself.
  template <typename format_function>
  void write(std::uint64_t pieces, format_function&& format) {
    const std::size_t set_size = sets_[0].size();
    if (set_size == 0) {
      for (std::uint64_t piece = 0; piece < pieces; ++piece) format(piece, out_);
      return;
    }
    for (std::uint64_t first = 0; first < pieces; first += set_size) {
      std::vector<growing_buffer>& making = sets_[1 - pending_set_];
      const auto count =
          static_cast<std::size_t>(std::min<std::uint64_t>(set_size, pieces - first));
      // Task 0 writes what the last round made; the others make this round's.
      threads_.run(count + 1, [&](std::size_t task) {
        if (task == 0) return write_pending();
        growing_buffer& buffer = making[task - 1];
        buffer.clear();
        format(first + task - 1, buffer);
      });
      pending_set_ = 1 - pending_set_;
      pending_ = count;
    }
  }

  // Writes the pieces still held.
  void finish() { write_pending(); }

 private:
  static std::vector<growing_buffer> buffers(const writing_plan& plan) {
    return std::vector<growing_buffer>(plan.set_size);
  }
  void write_pending() {
    for (std::size_t at = 0; at < pending_; ++at) out_.append(sets_[pending_set_][at].view());
    pending_ = 0;
  }

  workers& threads_;
  output_buffer& out_;
  std::vector<growing_buffer> sets_[2];
  std::size_t pending_set_ = 0;
  std::size_t pending_ = 0;
};

}  // namespace natjoin
