#include "format/row_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "format/mytype.h"
#include "format/relation_text_for_tests.h"

namespace natjoin {
namespace {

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
  for (int relation = 0; relation < 3; ++relation) mytype().read_and_write_relation(in, out, &sink);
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
  first.read_and_write_relation(in, out, &sink);
  mytype second;
  second.read_and_write_relation(in, out, &sink);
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
  mytype().read_and_write_relation(in, out, &sink);
  out.flush();
  // Compared by their first difference: a diff of megabytes would not fit.
  const std::string got = test::with_line_feeds(echoed.text);
  const auto differ = std::mismatch(expected.begin(), expected.end(), got.begin(), got.end());
  EXPECT_EQ(expected.size(), got.size());
  EXPECT_EQ(differ.first, expected.end())
      << "first difference at byte " << differ.first - expected.begin() << ": '"
      << expected.substr(static_cast<std::size_t>(differ.first - expected.begin()), 40) << "'";
}

}  // namespace
}  // namespace natjoin
