// What in an input is most likely a mistake: lines the format reads by its
// rules, but not as their writer probably meant (an item cut at a "," without
// its blank, a line of blanks where a relation should end, a row with more
// values than attributes). The format has no errors, so these are findings,
// not failures: the reading stays as it is, and a run only says how many
// lines it met while --check lists them.
//
// The reader (mytype::read_relation, row_cursor) and the run note them as
// they read, each at most once per relation or per odd row: an input without
// findings costs two tests per row (is it odd, is it watched), the first
// rows of a header out of name order are cut once more (row_order.h), and
// only odd lines ever build a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/row_order.h"

namespace natjoin {

class line_reader;

// What a reading does with the findings it meets: nothing (a run over an
// input it need not judge), count their lines (a run, for its one warning),
// or list each with its line number and text (--check).
enum class findings_kept { none, counted, listed };

class input_findings {
 public:
  explicit input_findings(findings_kept kept) : kept_(kept) {}

  // Whether findings are noted at all: the reader tests it once per odd row
  // or header. Without, every note below does nothing.
  bool noting() const { return kept_ != findings_kept::none; }
  // Whether each finding is listed (--check): a reader that stops at an
  // error otherwise lists it and goes on.
  bool listing() const { return kept_ == findings_kept::listed; }

  // Records a finding on `line` (counted from 1). Returns the text to fill
  // in (what is odd, and how it was read), or null unless listing.
  std::string* add(std::uint64_t line);
  // The same for an error a reader lists instead of stopping at it (a CSV
  // record of the wrong length): counted among error_lines() too.
  std::string* add_error(std::uint64_t line);
  // Whether the next finding a run states in full (state below) is kept as
  // a text: when listing, or while fewer than most_stated are kept. Past
  // them, the caller counts it by add instead, building no text, so that a
  // fold of thousands of such steps warns in a few lines.
  static constexpr std::size_t most_stated = 3;
  bool stating() const { return listing() || (noting() && stated_.size() < most_stated); }
  // Records a finding that a run states in full, on a line of its own,
  // rather than counting it (a step that pairs every row with every row):
  // listed on `line` when listing; else, while stating(), kept in stated()
  // and not counted in lines().
  void state(std::uint64_t line, std::string text);

  // The number of lines with at least one finding, and of those with an
  // error.
  std::uint64_t lines() const { return lines_; }
  std::uint64_t error_lines() const { return error_lines_; }
  // The findings stated in full, in the order they were made.
  const std::vector<std::string>& stated() const { return stated_; }
  // The number of lines with at least one finding, counted or stated: the
  // lines --check lists of the same input (a header line with a finding
  // stated and another counted is one line).
  std::uint64_t noted_lines() const { return lines_ + stated_only_lines_; }

  // The bytes of the findings one listed line shows (the first always), and
  // of the odd items one header's finding names: the rest are counted, "and
  // N more", so that a line stays a few hundred bytes however many findings
  // it has (each finding quotes the input by escaped_input's first bytes).
  static constexpr std::size_t listed_part_bytes = 400;

  // The headers noted that are well formed: with items, none of them odd,
  // the header ending at its ")". An input with none is likely not in the
  // text format at all.
  std::uint64_t well_formed_headers() const { return well_formed_headers_; }

  // With listing: one text per line with findings, in line order, each
  // "LINE: what; what", the findings of one line in the order they were
  // made, as many as listed_part_bytes takes and "and N more".
  std::vector<std::string> listed() const;

  // The line of the header last read; the run notes a relation's findings
  // against it once the relation's rows are read.
  std::uint64_t header_line() const { return header_line_; }
  void start_relation(std::uint64_t header_line) {
    header_line_ = header_line;
    header_counted_ = false;
    header_stated_ = false;
    order_.stop();
  }

  // Notes what is odd in a header: items cut at a "," without its blank,
  // items without a type, names holding "(", ")" or "," and types holding
  // "," or unbalanced parentheses, a name given twice, a header without "("
  // or not ending at its ")"; `named_twice` says the reader found a name
  // given twice. Without listing, only whether there is one is found, with
  // no text built and nothing kept per item. A relation named as the join
  // the output ends with is noted too, and a header out of name order has
  // its rows watched (row_order.h).
  void note_header(std::uint64_t line, std::string_view header, std::string_view name,
                   bool named_twice);

  // The watch on the rows of the relation being read, when its rows (of
  // `width` values) are still to be shown to it; else null.
  row_order_watch* rows_to_watch(std::size_t width) {
    return order_.watching(width) ? &order_ : nullptr;
  }

  // Notes, once the relation's rows are read, rows that seem written in its
  // header's order (row_order.h), against its header's line.
  void note_rows_read();

  // Notes a header from which no attribute was read (its relation name is
  // `name`), with the `dropped` lines the reader skipped after it.
  void note_without_attributes(std::uint64_t line, std::string_view header, std::string_view name,
                               std::uint64_t dropped);

  // Notes a second line that looks like a header, which the format skips.
  void note_second_line(std::string_view line);

  // Reads what follows the last relation and notes its first line that is
  // not empty: the format never reads it.
  void note_text_after(line_reader& in, std::size_t relations);

 private:
  struct finding {
    std::uint64_t line;
    std::string text;
  };

  findings_kept kept_;
  std::uint64_t lines_ = 0;
  std::uint64_t well_formed_headers_ = 0;
  std::uint64_t error_lines_ = 0;
  std::uint64_t last_error_line_ = 0;
  std::vector<std::string> stated_;
  // Findings come in line order, but for two: the command line's, noted
  // once the end is known, and a header's, noted after its rows.
  std::uint64_t last_line_ = 0;
  bool command_line_noted_ = false;
  std::uint64_t header_line_ = 0;
  bool header_counted_ = false;
  // Whether the header's line has a finding stated, and the stated lines
  // with no finding counted.
  bool header_stated_ = false;
  std::uint64_t stated_only_lines_ = 0;
  row_order_watch order_;
  std::vector<finding> found_;
};

// A text of the input as every finding shows it: between single quotes,
// its control bytes as escapes ("\r", "\x1b"), so that a listing's line
// never moves the cursor or ends early, and shortened to its first bytes
// with "..." when it is long.
std::string escaped_input(std::string_view text);

}  // namespace natjoin
