#include "format/row_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/workers.h"
#include "format/mytype.h"
#include "format/relation_text_for_tests.h"

namespace natjoin {
namespace {

// A reading that notes no findings, and the sink that puts rows into the
// columns, as a record reads by default.
input_findings ignored(findings_kept::none);
row_sink into_columns;

// Writes down what it is handed, as "PLACE=VALUE" items per row (with a "*"
// for a value kept by its start), and keeps no rows; with `rows_wanted`, it
// stops taking after that many.
class recording_sink : public row_sink {
 public:
  explicit recording_sink(std::size_t rows_wanted = ~std::size_t{0}) : rows_wanted_(rows_wanted) {}
  std::string taken;

  void take(mytype& record, std::span<text_column* const> columns, row_cursor& rows) override {
    taken.append(record.name).append("[").append(std::to_string(columns.size())).append("]");
    for (std::size_t row = 0; row < rows_wanted_; ++row) {
      const bool more = rows.next([this](std::size_t place, std::string_view value, bool cut) {
        taken.append(" ").append(std::to_string(place)).append("=").append(value);
        if (cut) taken.append("*");
      });
      if (!more) break;
      taken += ";";
    }
    taken += "\n";
  }

 private:
  std::size_t rows_wanted_;
};

// A sink gets each relation with attributes once, with its rows cut into
// values in name order: missing ones empty, extra ones dropped, the last
// line of an input without a line feed kept whole and its extra values made
// into further rows. The echo is the same whatever the sink keeps.
TEST(row_sink, takes_the_rows_as_the_reader_cuts_them) {
  line_reader in = test::reader_over("R(b int, a text)\n1,x\n2\n3,y,z\n\nE(\n\nS(c int)\n5,6");
  recording_sink sink;
  string_sink echoed;
  output_buffer out(echoed);
  for (int relation = 0; relation < 3; ++relation)
    mytype().read_and_write_relation(in, out, sink, ignored);
  out.flush();
  EXPECT_EQ(
      "R[2] 0=1* 1=x*; 0=2* 1=*; 0=3* 1=y*;\n"
      "S[1] 0=5*; 0=6;\n",
      sink.taken);
  EXPECT_EQ("R(a text, b int)\n1,x\n2,\n3,y\n\nE(\nS(c int)\n5\n6\n\n",
            test::with_line_feeds(echoed.text));
}

// A sink that stops taking rows part way leaves the rest skipped: they are
// still echoed, and the next relation is read from its header.
TEST(row_sink, rows_left_untaken_are_skipped) {
  line_reader in = test::reader_over("R(a int)\n1\n2\n3\n\nS(b int)\n4\n");
  recording_sink sink(1);
  string_sink echoed;
  output_buffer out(echoed);
  mytype first;
  first.read_and_write_relation(in, out, sink, ignored);
  mytype second;
  second.read_and_write_relation(in, out, sink, ignored);
  out.flush();
  EXPECT_EQ("R[1] 0=1*;\nS[1] 0=4*;\n", sink.taken);
  EXPECT_EQ("R(a int)\n1\n2\n3\n\nS(b int)\n4\n\n", test::with_line_feeds(echoed.text));
  EXPECT_EQ(0u, first.row_count());
}

// Rows already in their written form are echoed as runs of the input, up to
// echo_run_bytes at a time; any other row breaks the run. The echo is the
// same as row by row, whichever row stands at a run's edge: rows as they
// are, with a carriage return before the line feed, with a value missing
// or one too many, over runs longer than one append, and a last line
// without a line feed.
TEST(row_sink, echo_in_runs_is_the_written_form_of_every_row) {
  std::string text = "R(a int, b text)\n";
  std::string expected = "R(a int, b text)\n";
  std::size_t row = 0;
  while (expected.size() < 3 * row_cursor::echo_run_bytes) {
    const std::string a = std::to_string(row);
    const std::string b(row % 23, 'v');
    switch (row++ % 97) {
      case 5:
        text += a + "," + b + "\r\n";
        break;
      case 31:
        text += a + "\n";
        expected += a + ",\n";
        continue;
      case 60:
        text += a + "," + b + ",extra\n";
        break;
      default:
        text += a + "," + b + "\n";
    }
    expected += a + "," + b + "\n";
  }
  text += "last,row";
  expected += "last,row\n\n";
  line_reader in = test::reader_over(text);
  recording_sink sink(0);
  string_sink echoed;
  output_buffer out(echoed);
  mytype().read_and_write_relation(in, out, sink, ignored);
  out.flush();
  // Compared by their first difference: a diff of megabytes would not fit.
  const std::string got = test::with_line_feeds(echoed.text);
  const auto differ = std::mismatch(expected.begin(), expected.end(), got.begin(), got.end());
  EXPECT_EQ(expected.size(), got.size());
  EXPECT_EQ(differ.first, expected.end())
      << "first difference at byte " << differ.first - expected.begin() << ": '"
      << expected.substr(static_cast<std::size_t>(differ.first - expected.begin()), 40) << "'";
}

// Takes the rows in their written form on every thread, as a run does, then
// the rest one by one; counts the rows taken at once.
class written_rows_sink : public row_sink {
 public:
  written_rows_sink(workers& pool, std::uint64_t most_bytes)
      : pool_(pool), most_bytes_(most_bytes) {}
  std::size_t taken_at_once = 0;

  void take(mytype& record, std::span<text_column* const> columns, row_cursor& rows) override {
    taken_at_once += rows.take_written_rows(columns, pool_, most_bytes_);
    row_sink::take(record, columns, rows);
  }

 private:
  workers& pool_;
  std::uint64_t most_bytes_;
};

// The values of a column as read_down writes them, each marked "*" when
// kept by its start, and the longest.
struct column_text {
  std::size_t longest = 0;
  std::string values;

  void add(const text_column& column) {
    longest = std::max(longest, column.longest());
    for (std::size_t row = 0; row < column.size(); ++row) {
      values.append(" ").append(column[row]).append(column.cut_start(row) != nullptr ? "*" : "");
    }
  }
};

// Takes the rows in their written form a few at a time, as a relation on
// disk is read: each lot's values are written down, in `lots` (one per
// place), and the columns emptied for the next; the rest go one by one
// into the columns. Notes the rows of each lot.
class rows_in_lots_sink : public row_sink {
 public:
  rows_in_lots_sink(workers& pool, std::uint64_t most_bytes)
      : pool_(pool), most_bytes_(most_bytes) {}
  std::vector<column_text> lots;
  std::vector<std::size_t> lot_rows;

  void take(mytype& record, std::span<text_column* const> columns, row_cursor& rows) override {
    lots.assign(columns.size(), {});
    while (const std::size_t taken = rows.take_written_prefix(columns, pool_, most_bytes_)) {
      lot_rows.push_back(taken);
      for (std::size_t place = 0; place < columns.size(); ++place) {
        lots[place].add(*columns[place]);
        *columns[place] = text_column(columns[place]->storage());
      }
    }
    row_sink::take(record, columns, rows);
  }

 private:
  workers& pool_;
  std::uint64_t most_bytes_;
};

// What reading an input leaves: every relation's values, row by row, each
// marked "*" when kept by its start, each column's longest, the echo, and
// where the reader stands after each relation. The values a `lots` sink
// wrote down come before those left in the columns.
std::string read_down(const std::string& text, row_sink& sink, rows_in_lots_sink* lots = nullptr) {
  line_reader in = test::reader_over(text);
  string_sink echoed;
  output_buffer out(echoed);
  std::string seen;
  mytype().read_command(in);
  while (!in.at_end()) {
    if (lots != nullptr) lots->lots.clear();
    mytype record;
    record.read_and_write_relation(in, out, sink, ignored);
    seen += record.name + " @" + std::to_string(in.position()) + " line " +
            std::to_string(in.lines_read()) + ":";
    std::size_t place = 0;
    for (const auto& [attribute, column] : record.columns) {
      column_text written =
          lots != nullptr && place < lots->lots.size() ? lots->lots[place] : column_text();
      written.add(column);
      ++place;
      seen.append(" ").append(attribute).append("[").append(std::to_string(written.longest));
      seen.append("]").append(written.values);
    }
    seen += "\n";
  }
  out.flush();
  return seen + "echo:\n" + test::with_line_feeds(echoed.text);
}

// Rows cut on every thread at once give what cutting them one by one gives:
// the same values, kept the same way, the same echo, and the reader at the
// same line; rows of any other form are left to the reader, whole relations
// of them. Every stretch size from one byte up, so that stretches start and
// end at every place in a row and around blocks of sixteen bytes.
TEST(row_sink, rows_taken_at_once_are_the_rows_taken_one_by_one) {
  std::string many = "M(a int, b text)\n";
  for (int row = 0; row < 5000; ++row) {
    many +=
        std::to_string(row * 7919 % 100003) + "," + std::string(row % 37, 'a' + row % 26) + "\n";
  }
  const std::string long_value(4095, 'x');
  const struct {
    const char* name;
    std::string text;
    std::size_t at_once;
  } cases[] = {
      {"relations ended by empty lines", "c\nR(a int, b int)\n1,2\n3,4\n\nS(b int)\n5\n\n", 3},
      {"the input's end after a line feed", "c\nR(a int, b int)\n1,2\n33,44\n", 2},
      {"a last line without a line feed", "c\nR(a int, b int)\n1,2\n3,4\n5,6", 2},
      {"many rows", "c\n" + many + "\n" + many, 10000},
      {"a carriage return before a line feed", "c\nR(a int, b int)\n1,2\n3,4\r\n5,6\n", 0},
      {"a value missing", "c\nR(a int, b int)\n1,2\n3\n5,6\n", 0},
      {"a value too many", "c\nR(a int, b int)\n1,2\n3,4,5\n5,6\n", 0},
      {"a blank row of one attribute", "c\nR(a text)\nx\n  \ny\n", 0},
      {"a row of one attribute after a carriage return", "c\nR(a text)\nx\n\ry\n", 1},
      {"a row after a carriage return", "c\nR(a text, b text)\nx,y\n\rz,w\nu,v\n", 1},
      {"a line of a carriage return ends the relation", "c\nR(a int)\n1\n2\n\r\nS(b int)\n3\n", 3},
      {"a carriage return at the input's end", "c\nR(a int)\n1\n2\n\r", 2},
      {"a value just short enough to be kept by its start",
       "c\nR(a text, b int)\n" + long_value + ",1\n2,2\n", 2},
      {"a value too long to be kept by its start",
       "c\nR(a text, b int)\n" + long_value + "x,1\n2,2\n", 0},
      {"an empty relation and one without attributes", "c\nR(a int)\n\nE(\n1\n\nS(b int)\n1\n", 1},
      {"empty values", "c\nR(a text, b text, c text)\n,,\n,x,\n", 2},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const std::string expected = read_down(test_case.text, into_columns);
    for (const std::size_t threads : {1, 3}) {
      for (const std::size_t bytes : {1, 2, 5, 15, 16, 17, 31, 33, 100, 4097, 1 << 20}) {
        SCOPED_TRACE("threads " + std::to_string(threads) + ", stretches of " +
                     std::to_string(bytes) + " bytes");
        work_grain grain;
        grain.cut_bytes = bytes;
        workers pool(threads, grain);
        written_rows_sink sink(pool, ~std::uint64_t{0});
        EXPECT_EQ(expected, read_down(test_case.text, sink));
        EXPECT_EQ(test_case.at_once, sink.taken_at_once);
      }
    }
  }
}

// A relation taken in lots, each as many rows as fit the share and the
// stretches allow, gives what one take (or the rows one by one) gives: the
// same values, kept the same way, the same echo, and the reader at the same
// line after it. A row of any other form ends the lots there, and the rest
// are taken one by one; a last line without a line feed is left to next.
TEST(row_sink, rows_taken_in_lots_are_the_rows_taken_at_once) {
  std::string many = "M(a int, b text)\n";
  std::string broken = many;
  constexpr int many_rows = 3000;
  for (int row = 0; row < many_rows; ++row) {
    const std::string line =
        std::to_string(row * 7919 % 100003) + "," + std::string(row % 29, 'a' + row % 26) + "\n";
    many += line;
    broken += row == 1700 ? "17\n" : row == 2400 ? "x,y\r\n" : line;
  }
  const struct {
    const char* name;
    std::string text;
    // The rows the lots take in all, when the stretches are small; 0 when a
    // row of another form ends them.
    std::size_t in_lots;
  } cases[] = {
      {"rows ended by an empty line", "c\n" + many + "\nS(b int, c int)\n1,2\n3,4\n",
       many_rows + 2},
      {"rows ended by the input's end", "c\n" + many, many_rows},
      {"a last line without a line feed", "c\n" + many + "7,last", many_rows},
      {"a line of a carriage return ends them", "c\n" + many + "\r\nS(b int, c int)\n3,4\n",
       many_rows + 1},
      {"rows not in their written form midway", "c\n" + broken + "\n" + many, 0},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const std::string expected = read_down(test_case.text, into_columns);
    for (const std::size_t threads : {1, 3}) {
      for (const std::size_t bytes : {1, 16, 33, 100, 4097}) {
        for (const std::uint64_t lot : {1, 2, 7, 100, 1000}) {
          SCOPED_TRACE("threads " + std::to_string(threads) + ", stretches of " +
                       std::to_string(bytes) + " bytes, lots of " + std::to_string(lot) + " rows");
          work_grain grain;
          grain.cut_bytes = bytes;
          workers pool(threads, grain);
          // The offsets of `lot` rows of two values, every relation's width.
          rows_in_lots_sink sink(pool, lot * 2 * sizeof(std::uint32_t));
          EXPECT_EQ(expected, read_down(test_case.text, sink, &sink));
          std::size_t in_lots = 0;
          for (const std::size_t rows : sink.lot_rows) {
            EXPECT_LE(rows, lot);
            in_lots += rows;
          }
          // A stretch of at most 100 bytes holds fewer than 100 rows: the
          // lots go on to the relation's last row in written form.
          if (bytes <= 100 && lot >= 100 && test_case.in_lots != 0) {
            EXPECT_EQ(test_case.in_lots, in_lots);
            EXPECT_GT(sink.lot_rows.size(), 2u);
          }
        }
      }
    }
  }
}

// Rows whose columns would take more than the share given are left to the
// reader, one by one.
TEST(row_sink, rows_past_the_share_are_not_taken_at_once) {
  const std::string text = "c\nR(a int, b int)\n1,2\n3,4\n5,6\n";
  workers pool(2);
  for (const std::uint64_t share : {0, 23, 24}) {
    written_rows_sink sink(pool, share);
    EXPECT_EQ(read_down(text, into_columns), read_down(text, sink));
    EXPECT_EQ(share >= 24 ? 3u : 0u, sink.taken_at_once) << share;
  }
}

// Rows taken at once are shown to the watch on the rows' order as rows
// taken one by one are.
TEST(row_sink, rows_taken_at_once_are_watched_for_their_order) {
  for (const bool in_header_order : {true, false}) {
    SCOPED_TRACE(in_header_order ? "in the header's order" : "in name order");
    std::string text = "c\nStaff(surname char, id int)\n";
    for (int row = 0; row < 3000; ++row) {
      const std::string id = std::to_string(row);
      text += in_header_order ? "n" + id + "," + id + "\n" : id + ",n" + id + "\n";
    }
    text += "\n";
    workers pool(3);
    written_rows_sink sink(pool, ~std::uint64_t{0});
    line_reader in = test::reader_over(text);
    mytype().read_command(in);
    input_findings findings(findings_kept::counted);
    mytype().read_relation(in, sink, findings);
    EXPECT_EQ(3000u, sink.taken_at_once);
    EXPECT_EQ(in_header_order ? 1u : 0u, findings.lines());
  }
}

}  // namespace
}  // namespace natjoin
