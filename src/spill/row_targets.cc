/*
 * Turns a join's result rows into output text or records on disk. written_rows gathers references
 * in round_ and, once it is full, has the round formatted in pieces through the ordered_writer;
 * use_memory sets the size of rounds before the first row, and finish writes the last, partly
 * filled one. For a result on disk, stored_rows::part makes targets that each fill their own range
 * of one file.
 */
#include "spill/row_targets.h"

#include <algorithm>
#include <vector>

#include "common/progress.h"
#include "spill/spilled_relation.h"

namespace natjoin {

// Members are initialised in the order the header declares them, which must hold: width_ reads
// sources_, row_bytes_ reads width_ and format_, and writer_ takes writing_.
written_rows::written_rows(const spill_space& space, const join_plan& plan, output_buffer& out,
                           const table_layout& layout, workers& threads)
    : space_(space),
      sources_(in_written_order(plan.sources, written_places(plan.attributes, layout))),
      out_(out),
      threads_(threads),
      format_(layout.format),
      width_(sources_.size()),
      row_bytes_(written_row_bytes(std::vector<std::size_t>(width_, space.longest()), format_)),
      writer_(std::make_unique<ordered_writer>(threads, out, writing_)) {
  round_.resize(round_rows_ * width_);
}

std::uint64_t written_rows::use_memory(std::uint64_t most) {
  write_round();
  writer_->finish();
  // Half for the rounds' references, half for the pieces made from them.
  const std::uint64_t held_row_bytes = std::max<std::size_t>(width_, 1) * sizeof(value_ref);
  writing_ =
      writing_plan::within(most / 2, threads_.size(), threads_.grain().piece_rows, row_bytes_);
  const std::uint64_t round_rows = writing_.set_size * writing_.piece_rows;
  std::uint64_t taken = 0;
  // Without a plan, or when its round outgrows half of `most`, rounds stay at one batch and 0
  // bytes are reported taken. With 4 references a row (32 bytes) and 1 MiB offered, a round may
  // hold up to 16384 rows.
  if (writing_.set_size == 0 || round_rows * held_row_bytes > most / 2) {
    writing_ = {0, batch_rows};
    round_rows_ = batch_rows;
  } else {
    round_rows_ = static_cast<std::size_t>(round_rows);
    taken = most;
  }
  writer_ = std::make_unique<ordered_writer>(threads_, out_, writing_);
  round_.resize(round_rows_ * width_);
  // resize alone would keep the larger capacity when rounds get smaller.
  round_.shrink_to_fit();
  return taken;
}

void written_rows::finish() {
  write_round();
  writer_->finish();
}

template <typename buffer_type>
void written_rows::format(std::size_t first, std::size_t count, buffer_type& buffer) const {
  // 70 rows go as batches of 32, 32 and 6.
  for (std::size_t batch = first; batch < first + count; batch += batch_rows) {
    const value_ref* refs = round_.data() + batch * width_;
    const std::size_t values = std::min(batch_rows, first + count - batch) * width_;
    for (std::size_t at = 0; at < values; ++at) {
      if (const char* start = spill_space::cut_start(refs[at])) __builtin_prefetch(start);
    }
    for (std::size_t at = 0; at < values; at += width_) {
      write_row_line(space_, refs + at, width_, buffer, format_);
    }
  }
}

void written_rows::write_round() {
  if (rows_ == 0) return;
  const std::uint64_t piece_rows = writing_.piece_rows;
  const std::uint64_t pieces = (rows_ + piece_rows - 1) / piece_rows;
  // Pieces only read round_, each its own rows. The next row overwrites round_ from the start, so
  // this relies on write being done with the references when it returns.
  writer_->write(pieces, [&](std::uint64_t piece, auto& buffer) {
    const auto first = static_cast<std::size_t>(piece * piece_rows);
    format(first, std::min<std::size_t>(rows_ - first, piece_rows), buffer);
  });
  run_progress::shared().rows_written(rows_);
  rows_ = 0;
}

namespace {

// A part of a result on disk: its rows into their range of the file, through
// a writer of its own.
class stored_part : public row_target {
 public:
  // The writer's start is counted in references, not rows: with 3 attributes, a part from row 1000
  // starts at 3000.
  stored_part(const join_plan& plan, spill_file& file, std::uint64_t first, std::uint64_t count,
              std::size_t buffer)
      : writer_(file, plan.sources.size(), buffer, count, first * plan.sources.size()),
        rows_(plan, file, writer_) {}
  void row(const value_ref* left, const value_ref* kept) override { rows_.row(left, kept); }
  void flush() override { writer_.flush(); }

 private:
  record_writer writer_;
  stored_rows rows_;
};

}  // namespace

// The part refers to this target's plan and file and must not outlive them. Its rows are not added
// to `rows` here; parts_taken sets the total.
std::unique_ptr<row_target> stored_rows::part(std::uint64_t first, std::uint64_t count,
                                              std::size_t buffer) {
  return std::make_unique<stored_part>(plan_, file_, first, count, buffer);
}

}  // namespace natjoin
