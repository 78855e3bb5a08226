/*
 * Holds the less frequent work of reading rows, namely progress reports and notes on odd rows, and
 * the default sink, whose loop drives row_cursor::next until the relation ends.
 */
#include "format/row_sink.h"

#include <algorithm>
#include <string>

#include "common/progress.h"

namespace natjoin {

void row_cursor::report_progress() {
  // Counted from the values read, not from the old threshold, so a row wide enough to pass several
  // thresholds causes one report.
  next_report_ = values_read_ + values_between_reports;
  run_progress::shared().input_read(in_.position());
}

void row_cursor::note_row(const char* start, std::size_t missing, bool line_used_up,
                          bool line_fed) {
  if (continuing_) return;
  // next has moved row_ past the values taken, but its end is still the line's end, so this must
  // run before the next line is read.
  const std::string_view line(start, static_cast<std::size_t>(row_.data() + row_.size() - start));
  const std::uint64_t number = in_.lines_read();
  const auto plural = [](std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + (count == 1 ? one : many);
  };
  // Tested first, so that such a line is not also noted for missing values.
  if (line.find_first_not_of("\r ") == std::string_view::npos) {
    if (std::string* text = findings_.add(number)) {
      *text =
          "a line of only blanks or carriage returns does not end the relation: "
          "it is read as a row";
    }
    return;
  }
  const std::string attributes = plural(width_, " attribute", " attributes");
  if (missing != 0) {
    if (std::string* text = findings_.add(number)) {
      *text = "row " + escaped_input(line) + " has " +
              plural(width_ - missing, " value", " values") + " for " + attributes + ": the last " +
              plural(missing, " is", " are") + " read as empty";
    }
  }
  if (!line_used_up) {
    // For two attributes, "1,2,3,4" leaves "3,4": one comma, two dropped values.
    const auto dropped = static_cast<std::size_t>(std::count(row_.begin(), row_.end(), ',')) + 1;
    continuing_ = !line_fed;
    if (std::string* text = findings_.add(number)) {
      *text = "row " + escaped_input(line) + " has " +
              plural(width_ + dropped, " value", " values") + " for " + attributes + ": ";
      if (line_fed) {
        *text += "the last " + plural(dropped, " is", " are") + " dropped";
      } else {
        *text += "on the last line, which has no line feed, the " +
                 plural(dropped, " value", " values") +
                 " past the last attribute make further rows";
      }
    }
  }
}

void row_sink::take(mytype&, std::span<text_column* const> columns, row_cursor& rows) {
  while (rows.next([columns](std::size_t place, std::string_view value, bool cut) {
    put(*columns[place], value, cut);
  })) {
  }
}

}  // namespace natjoin
