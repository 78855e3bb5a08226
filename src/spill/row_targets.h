// Where a join on disk hands its result rows: a row_target gets each row in
// result order as the left row's references and the right row's kept ones,
// and turns it into the result's row by the join's plan, either formatted to
// the output (written_rows) or as a record on disk (stored_rows), or only
// counts it (counted_rows); and a join's whole result taken by one of the
// first two (stored_result, write_result).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/memory_plan.h"
#include "common/workers.h"
#include "format/delimited.h"
#include "format/output_buffer.h"
#include "join/ordered_output.h"
#include "join/plan.h"
#include "os/large_allocator.h"
#include "spill/budget.h"
#include "spill/spill_file.h"
#include "spill/spilled_relation.h"

namespace natjoin {

// Where a join's result rows go: `row(left, kept)` gets each in result order,
// with the left row's references and the right row's kept ones, valid for
// the call only. A target that keeps no rows (counted_rows) is never handed
// one: the join only counts them, and writes no matches to disk.
class row_target {
 public:
  virtual ~row_target() = default;
  virtual void row(const value_ref* left, const value_ref* kept) = 0;
  virtual bool keeps_rows() const { return true; }
  // Offers the target `most` bytes to hold rows in while it takes them,
  // before the first row; returns the bytes it takes.
  virtual std::uint64_t use_memory(std::uint64_t /*most*/) { return 0; }

  // Whether the target takes its rows in parts, each on a thread of its
  // own, instead of all of them here in order (a written result needs them
  // in order).
  virtual bool takes_parts() const { return false; }
  // The target of the `count` result rows from row `first`, its writer's
  // buffer taking `buffer` bytes; its rows are taken once it is flushed.
  virtual std::unique_ptr<row_target> part(std::uint64_t /*first*/, std::uint64_t /*count*/,
                                           std::size_t /*buffer*/) {
    return nullptr;
  }
  // Hands on the rows the target still holds.
  virtual void flush() {}
  // Every part was taken: `rows` in all.
  virtual void parts_taken(std::uint64_t /*rows*/) {}
};

// The rows only counted, as --explain counts the last join: the count is
// what the join returns.
class counted_rows final : public row_target {
 public:
  void row(const value_ref*, const value_ref*) override {}
  bool keeps_rows() const override { return false; }
};

// Result rows formatted to the output, a batch at a time: the first bytes of
// every value of the batch are fetched before any is written, so that the
// waits for values scattered over the input overlap. Given memory to hold
// them (use_memory), the rows are held a round at a time, and each round is
// formatted in pieces on every thread and written in order (ordered_writer):
// the same bytes. The caller writes the rows still held with finish().
class written_rows : public row_target {
 public:
  // The fields of a row are written in `layout`'s order.
  written_rows(const spill_space& space, const join_plan& plan, output_buffer& out,
               const table_layout& layout, workers& threads);
  void row(const value_ref* left, const value_ref* kept) override {
    value_ref* refs = round_.data() + rows_ * width_;
    for (const join_plan::source& source : sources_) {
      *refs++ = source.from_right ? kept[source.kept_index] : left[source.place];
    }
    if (++rows_ == round_rows_) write_round();
  }
  // Rounds of rows held, with the pieces made from them, take up to `most`
  // bytes, when they hold enough rows to be worth it.
  std::uint64_t use_memory(std::uint64_t most) override;
  // Writes the rows still held.
  void finish();

 private:
  static constexpr std::size_t batch_rows = 32;
  void write_round();
  // Formats `count` held rows from `first` into `buffer`, a batch at a time.
  template <typename buffer_type>
  void format(std::size_t first, std::size_t count, buffer_type& buffer) const;

  const spill_space& space_;
  std::vector<join_plan::source> sources_;
  output_buffer& out_;
  workers& threads_;
  table_format format_;
  std::size_t width_;
  std::uint64_t row_bytes_;
  writing_plan writing_{0, batch_rows};
  std::unique_ptr<ordered_writer> writer_;
  std::size_t round_rows_ = batch_rows;
  std::vector<value_ref, large_allocator<value_ref>> round_;
  std::size_t rows_ = 0;
};

// Result rows appended to a file on disk as records of the result's width;
// the caller flushes `out`. Or taken in parts, each filling its own range of
// the file.
class stored_rows : public row_target {
 public:
  stored_rows(const join_plan& plan, spill_file& file, record_writer& out)
      : plan_(plan), file_(file), out_(out) {}
  void row(const value_ref* left, const value_ref* kept) override {
    value_ref* record = out_.next();
    for (const join_plan::source& source : plan_.sources) {
      *record++ = source.from_right ? kept[source.kept_index] : left[source.place];
    }
    ++rows;
  }
  bool takes_parts() const override { return true; }
  std::unique_ptr<row_target> part(std::uint64_t first, std::uint64_t count,
                                   std::size_t buffer) override;
  void flush() override { out_.flush(); }
  void parts_taken(std::uint64_t count) override {
    file_.extend(count * plan_.sources.size());
    rows = count;
  }
  std::uint64_t rows = 0;

 private:
  const join_plan& plan_;
  spill_file& file_;
  record_writer& out_;
};

// The rows a join hands to a target by `run(target)`, by its `plan`, as a
// relation on disk named "result"; `expected` is a guess of their number.
template <typename run_function>
spilled_relation stored_result(spill_space& space, const join_plan& plan, std::uint64_t expected,
                               run_function&& run) {
  spilled_relation result;
  result.name = "result";
  result.attributes = plan.attributes;
  result.rows = space.new_file();
  record_writer writer(*result.rows, result.width(),
                       buffer_bytes(memory_plan::result_writer.of(space.working_bytes())),
                       expected);
  stored_rows rows(plan, *result.rows, writer);
  run(rows);
  writer.flush();
  result.row_count = rows.rows;
  return result;
}

// The same rows written to `out` as the relation "result", in `layout`, on
// the threads of `threads` where the join gives the memory for it.
template <typename run_function>
void write_result(const spill_space& space, const join_plan& plan, output_buffer& out,
                  const table_layout& layout, workers& threads, run_function&& run) {
  write_table_start(out, "result", plan.attributes, layout);
  written_rows rows(space, plan, out, layout, threads);
  run(rows);
  rows.finish();
  write_table_end(out, layout.format);
}

}  // namespace natjoin
