// Where the reader puts the rows of a relation: a sink that the caller
// chooses. The reader resolves a relation's columns once and hands the sink a
// cursor over its rows; the sink takes them one at a time, each cut into its
// values, and puts them where it wants. The default puts every value into the
// record's column of its place; a caller that keeps rows elsewhere (on disk,
// past a share of memory) gives its own sink, so the reader never needs to
// know where rows go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/workers.h"
#include "format/cut.h"
#include "format/findings.h"
#include "format/line_reader.h"
#include "format/output_buffer.h"
#include "format/text_column.h"
#include "format/text_format.h"

namespace natjoin {

class mytype;

// The rows of the relation being read, from the first row line up to the
// empty line that ends the relation (or the end of the input). Each row is
// cut into its values as it is taken, written to the echo (when there is one)
// in its written form, and counted for the progress line. Made by the reader,
// for one relation.
class row_cursor {
 public:
  // `first_row` is the line after the header; `width` the number of columns.
  // Each row is echoed to `echo` unless that is null (a reading that does
  // not write back). Rows with missing or dropped values and lines of only
  // blanks are noted in `findings`.
  row_cursor(line_reader& in, output_buffer* echo, std::size_t width, std::string_view first_row,
             input_findings& findings)
      : in_(in),
        echo_(echo),
        findings_(findings),
        watch_(findings.rows_to_watch(width)),
        width_(width),
        single_(width == 1),
        padded_(in.padded()),
        row_(first_row) {}

  // Takes the next row, calling take(place, value, cut) for each of its
  // `width` values in name order, and returns true; once the rows are all
  // taken, returns false and calls nothing. `value` is a view into the input.
  // `cut` says that a separator ended it (a "," or the line feed after its
  // row) in a padded input: the cutting rule finds it again from its start
  // when it is short enough (found_again in cut.h). Any other value (the last
  // of a line that ends the input without a line feed, any value of an input
  // without padding) must be kept whole. Values past the last column are
  // dropped, except on a last line without a line end, where they make
  // further rows; missing ones are empty texts at the line's end.
  template <typename take_function>
  bool next(take_function&& take) {
    if (row_.empty()) {
      flush_echo();
      return false;
    }
    const bool line_fed = in_.line_feed_follows();
    // The row's written form is the text its values were cut from, with a
    // "," for each missing value.
    const char* const written_start = row_.data();
    const char* written_end = row_.data();
    std::size_t missing = 0;
    bool line_used_up = false;
    for (std::size_t place = 0; place < width_; ++place) {
      const std::size_t length = padded_ ? cut_length_in_row(row_.data(), row_.size())
                                         : cut_length_in_row<false>(row_.data(), row_.size());
      const std::string_view value = row_.substr(0, length);
      // The rule stops before the row's end only at a ",", which is skipped.
      const bool at_row_end = length == row_.size();
      row_.remove_prefix(at_row_end ? length : length + 1);
      take(place, value, padded_ && (line_fed || !at_row_end));
      if (line_used_up) {
        ++missing;
      } else {
        written_end = value.data() + value.size();
      }
      line_used_up = line_used_up || at_row_end;
    }
    // A row that fills its attributes exactly is the common case: it costs
    // this one test. A line of only blanks holds no ",", so under two
    // attributes or more it lacks values; under one it is told by its start.
    if (missing != 0 || !line_used_up ||
        (single_ && (*written_start == item_blank || *written_start == carriage_return)))
        [[unlikely]] {
      if (findings_.noting()) note_row(written_start, missing, line_used_up, line_fed);
    }
    if (watch_ != nullptr) [[unlikely]] {
      watch_row(std::string_view(
          written_start, static_cast<std::size_t>(row_.data() + row_.size() - written_start)));
    }
    if (echo_ != nullptr) echo_row(written_start, written_end, missing, line_fed);
    values_read_ += width_;
    if (values_read_ >= next_report_) report_progress();
    // At the end of the input nothing replaces the rest of the row: the
    // values past the last attribute then make further rows.
    in_.read(row_);
    return true;
  }

  // Takes the rows from the next one up to the end of the relation at once,
  // cut on every thread of `pool` into `columns` (all of them empty), each
  // value kept by its start as push_back_cut keeps it, when all of them are
  // their own written form in the input (every value there, none dropped, a
  // bare line feed after each) and the columns' arrays take at most
  // `most_bytes`; the echo, if any, is then their bytes. Returns the number
  // of rows taken: none when a row is of any other form (next takes the rows
  // then, one by one, as if this had not been called). A last line without
  // a line feed, or one that starts with a carriage return after the rows,
  // is left to next.
  std::size_t take_written_rows(std::span<text_column* const> columns, workers& pool,
                                std::uint64_t most_bytes) {
    return take_written(columns, pool, most_bytes, false);
  }
  // Takes rows as take_written_rows does, and when the rest of the relation
  // does not fit `most_bytes`, takes its first rows: those that start in the
  // first stretches of the input (pool's grain's cut_bytes each) whose rows
  // fit, up to the end of the last that starts there. The cursor then stands
  // at the next row, as if next had taken them, and the columns can be
  // emptied and given again for the rows after them. Returns the number of
  // rows taken: none when a row among them is of any other form, or when the
  // rows of the first stretch alone do not fit.
  std::size_t take_written_prefix(std::span<text_column* const> columns, workers& pool,
                                  std::uint64_t most_bytes) {
    return take_written(columns, pool, most_bytes, true);
  }
  // Whether every row is taken: next would return false.
  bool taken_all() const { return row_.empty(); }

  // Rows whose written form, line end included, is already their input
  // bytes are echoed together, up to this many bytes in one append: an
  // append as large as the output buffer goes to the output straight from
  // the input, without a copy.
  static constexpr std::size_t echo_run_bytes = output_buffer::default_capacity;

 private:
  // take_written_rows, or with `prefix` take_written_prefix (parallel_cut.cc).
  std::size_t take_written(std::span<text_column* const> columns, workers& pool,
                           std::uint64_t most_bytes, bool prefix);
  // Echoes one row in its written form. A row that is its own written form
  // in the input (every value there, nothing dropped, and the line end
  // exactly line_end) joins the run of such rows before it, which is echoed
  // as one range of the input; any other row ends the run and is echoed as
  // its values and line end.
  void echo_row(const char* start, const char* end, std::size_t missing, bool line_fed) {
    if (missing == 0 && line_fed && is_line_end(end)) {
      if (start != run_end_) {
        flush_echo();
        run_start_ = start;
      }
      run_end_ = end + line_end.size();
      if (static_cast<std::size_t>(run_end_ - run_start_) >= echo_run_bytes) flush_echo();
      return;
    }
    flush_echo();
    echo_->append(std::string_view(start, static_cast<std::size_t>(end - start)));
    for (; missing > 0; --missing) echo_->put(value_separator);
    echo_->append(line_end);
  }
  // Whether line_end starts at `end`, the end of a row that a line feed
  // follows: its bytes are read up to the first that differs, none past that
  // line feed.
  static bool is_line_end(const char* end) {
    for (std::size_t at = 0; at < line_end.size(); ++at) {
      if (end[at] != line_end[at]) return false;
    }
    return true;
  }
  // Echoes the run of rows held back, if any.
  void flush_echo() {
    if (run_start_ == run_end_) return;
    echo_->append_lasting(
        std::string_view(run_start_, static_cast<std::size_t>(run_end_ - run_start_)));
    run_start_ = run_end_ = nullptr;
  }

  void report_progress();
  // Notes what is odd in the row that starts at `start` and ends where the
  // rest of its line, row_, ends.
  void note_row(const char* start, std::size_t missing, bool line_used_up, bool line_fed);
  // Shows a row line to the watch on the rows' order, and drops the watch
  // once it has seen the rows it looks at.
  void watch_row(std::string_view line) {
    watch_->row(line);
    if (!watch_->watching(width_)) watch_ = nullptr;
  }

  // The input read so far is reported every few thousand values, however
  // wide the rows.
  static constexpr std::uint64_t values_between_reports = 16384;

  line_reader& in_;
  output_buffer* echo_;
  input_findings& findings_;
  // The first rows of a relation whose header is out of name order are
  // shown to it (row_order.h); null for every other row.
  row_order_watch* watch_;
  std::size_t width_;
  bool single_;
  bool padded_;
  std::string_view row_;
  std::uint64_t values_read_ = 0;
  std::uint64_t next_report_ = values_between_reports;
  // The rows after the first that a last line without a line feed makes,
  // noted with the first.
  bool continuing_ = false;
  // The rows echoed as one range of the input, not yet appended.
  const char* run_start_ = nullptr;
  const char* run_end_ = nullptr;
};

// Takes the rows of a relation with at least one attribute.
class row_sink {
 public:
  row_sink() = default;
  virtual ~row_sink() = default;
  row_sink(const row_sink&) = delete;
  row_sink& operator=(const row_sink&) = delete;

  // Takes the rows of `rows` (all of them; any left are skipped). `record`
  // holds the relation's name and attributes, and its columns, which
  // `columns` lists in name order, the order of a row's values. The default
  // appends every value to its column.
  virtual void take(mytype& record, std::span<text_column* const> columns, row_cursor& rows);

 protected:
  // Appends a value as the default does: kept by its start when it can be.
  static void put(text_column& column, std::string_view value, bool cut) {
    if (cut) {
      column.push_back_cut(value);
    } else {
      column.push_back(value);
    }
  }
};

}  // namespace natjoin
