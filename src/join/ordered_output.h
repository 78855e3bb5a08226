// Output made in pieces on every thread and written in the pieces' order.
// The pieces are numbered before any is made, and each is written after every
// piece with a lower number: the bytes never depend on which thread made
// which piece, or how many threads there are.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/output_buffer.h"
#include "common/workers.h"

namespace natjoin {

// Pieces made at once per thread: enough to keep every thread busy while one
// writes, few enough that the pieces held stay a few MiB.
inline constexpr std::size_t pieces_per_thread = 4;

// Each call to write makes its pieces on every thread, a few per thread at a
// time, while one task writes the pieces made before them: the output grows
// in order as the next pieces are made, and at most two sets of pieces are
// held. A failure in any task (a write that fails, memory that runs out)
// reaches the caller of write, as it would on one thread.
class ordered_writer {
 public:
  ordered_writer(workers& threads, output_buffer& out)
      : threads_(threads), out_(out), sets_{buffers(threads), buffers(threads)} {}

  // Makes pieces [0, pieces) with format(piece, buffer) and writes them
  // after every piece given before.
  // On one thread the pieces go straight into `out`, with nothing held.
  // `format` takes the buffer as a template parameter: a growing_buffer, or
  // the output_buffer itself.
  template <typename format_function>
  void write(std::uint64_t pieces, format_function&& format) {
    if (threads_.size() == 1) {
      for (std::uint64_t piece = 0; piece < pieces; ++piece) format(piece, out_);
      return;
    }
    const std::size_t set_size = sets_[0].size();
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
  static std::vector<growing_buffer> buffers(const workers& threads) {
    return std::vector<growing_buffer>(threads.size() * pieces_per_thread);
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
