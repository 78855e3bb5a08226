/*
 * Checks the text that run_progress::line gives for a table of states. Each case is replayed
 * through the recording calls onto a run_progress of its own, not the shared one, so no counts
 * carry over from one case to the next. The line is then drawn at a time worked out from the case,
 * without waiting, and compared with the expected text byte for byte.
 */
#include "common/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace natjoin {
namespace {

// Marks a size or total that a case leaves out. It only tells line_of to skip start or result_rows
// and is not itself recorded, so the record keeps its own initial value.
constexpr std::uint64_t unknown = ~std::uint64_t{0};

// The cases fill this by position and leave off trailing fields, so a field added anywhere but at
// the end shifts the values of the cases that reach past it.
struct state {
  run_step step;
  std::size_t relation;
  std::size_t relations;
  std::string_view name;
  std::uint64_t input_bytes;  // `unknown`: a stream not read to its end yet
  std::uint64_t input_read;
  // All the rows written when the line is drawn, rows_by_then included.
  std::uint64_t rows;
  int seconds;      // since the line started
  int started = 0;  // the second the reading started, once the size was known
  // While writing: the result's rows, when known, the second they were
  // known, and the rows written by then.
  std::uint64_t result_rows = unknown;
  int known = 0;
  std::uint64_t rows_by_then = 0;
};

// The order of the calls matters: start sets the bytes read back to zero, so input_read follows
// it. A reading step clears the name and a step other than writing clears the result's total, so
// step comes before relation_name and result_rows.
std::string line_of(const state& at, unsigned columns) {
  // A fixed base for every time point: only differences from it reach the text, so the machine's
  // clock has no effect.
  const auto line_started = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  run_progress progress;
  if (at.input_bytes != unknown) {
    progress.start(at.input_bytes, line_started + std::chrono::seconds(at.started));
  }
  progress.step(at.step, at.relation, at.relations);
  progress.relation_name(at.name);
  progress.input_read(at.input_read);
  if (at.result_rows != unknown) {
    // These rows go in before result_rows, which takes the count so far as the start of the pace.
    progress.rows_written(at.rows_by_then);
    progress.result_rows(at.result_rows, line_started + std::chrono::seconds(at.known));
  }
  // rows_written adds to the count, so only the remainder is noted: with 1234 rows, 1000 of them
  // by then, it adds 234, and 4444 rows at 234 in 2 s take 37 s. A rows_by_then above rows would
  // wrap around.
  progress.rows_written(at.rows - (at.result_rows != unknown ? at.rows_by_then : 0));
  return progress.line(line_started + std::chrono::seconds(at.seconds),
                       std::chrono::seconds(at.seconds), columns);
}

// 42 of 100 bytes read in 3 s: the other 58 take 3 * 58 / 42 s, 4 s rounded down.
const state orders = {run_step::reading, 3, 5, "Orders", 100, 42, 0, 3};

TEST(ProgressLine, FitsTheColumnsGiven) {
  // One byte past the 40 that a name is shown to. The states hold views of their names, so this
  // string must outlive the table.
  const std::string long_name(41, 'n');
  const struct {
    const char* what;
    state at;
    // A form is chosen by its size without the name, and the name then gets what is left. At 70
    // columns the room is 69 and the short form takes 55, leaving 14: quotes, space and dots use
    // 6, so 8 letters stay.
    unsigned columns;
    std::string expected;
  } cases[] = {
      {"a log: the long form, whatever its width", orders, 0,
       "natjoin: reading relation 3 of 5 \"Orders\", 42% of the input read, 0 result rows written, "
       "0:03, about 0:04 left"},
      {"200 columns: the long form", orders, 200,
       "natjoin: reading relation 3 of 5 \"Orders\", 42% of the input read, 0 result rows written, "
       "0:03, about 0:04 left"},
      {"110 bytes in 111 columns: the long form in full", orders, 111,
       "natjoin: reading relation 3 of 5 \"Orders\", 42% of the input read, 0 result rows written, "
       "0:03, about 0:04 left"},
      {"110 bytes in 110 columns: the long form, its name cut", orders, 110,
       "natjoin: reading relation 3 of 5 \"Or...\", 42% of the input read, 0 result rows written, "
       "0:03, about 0:04 left"},
      {"101 bytes without the name in 101 columns: the short form", orders, 101,
       "natjoin: reading 3/5 \"Orders\", 42% read, 0 rows, 0:03, 0:04 left"},
      {"80 columns: the short form", orders, 80,
       "natjoin: reading 3/5 \"Orders\", 42% read, 0 rows, 0:03, 0:04 left"},
      {"60 columns: no room for one letter of the name", orders, 60,
       "natjoin: reading 3/5, 42% read, 0 rows, 0:03, 0:04 left"},
      {"70 columns: the name cut to the room left",
       {run_step::reading, 3, 5, "Customers_and_orders", 100, 42, 0, 3},
       70,
       "natjoin: reading 3/5 \"Customer...\", 42% read, 0 rows, 0:03, 0:04 left"},
      {"30 columns: even the short form cut", orders, 30, "natjoin: reading 3/5, 42% rea"},
      {"a cut never ends inside a character",
       {run_step::joining, 2, 2, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 10, 10, 7, 61},
       55,
       "natjoin: joining 2/2 \"\xc3\xa9...\", 100% read, 7 rows, 1:01"},
      {"control bytes in a name are shown as '?'",
       {run_step::joining, 1, 2, "a\x1b[2J\rb", 10, 10, 0, 1},
       0,
       "natjoin: joining relation 1 of 2 \"a?[2J?b\", 100% of the input read, 0 result rows "
       "written, 0:01"},
      {"a name is shown to 40 bytes at most",
       {run_step::reading, 1, 1, long_name, 10, 10, 0, 0},
       0,
       "natjoin: reading relation 1 of 1 \"" + std::string(40, 'n') +
           "...\", 100% of the input read, 0 result rows written, 0:00"},
      {"a stream: the bytes received, no time left",
       {run_step::starting, 0, 0, "", unknown, 65536, 0, 2},
       60,
       "natjoin: starting, 64 KiB read, 0 rows, 0:02"},
      {"a stream in the long form",
       {run_step::starting, 0, 0, "", unknown, 3 << 20, 0, 2},
       0,
       "natjoin: starting, 3 MiB of the input read, 0 result rows written, 0:02"},
      {"a stream that took 8 s to come, then 32% read in 1 s: the 68% left take 2 s, its pace's",
       {run_step::reading, 1, 3, "R", 100, 32, 0, 9, 8},
       0,
       "natjoin: reading relation 1 of 3 \"R\", 32% of the input read, 0 result rows written, "
       "0:09, about 0:02 left"},
      {"writing: no name, no time left",
       {run_step::writing, 0, 0, "", 1000, 1000, 123456, 3725},
       200,
       "natjoin: writing the result, 100% of the input read, 123456 result rows written, 62:05"},
      {"writing 1234 of 5678 rows, 2 s after they were known: the other 4444 take 7 s",
       {run_step::writing, 0, 0, "", 1000, 1000, 1234, 4, 0, 5678, 2},
       200,
       "natjoin: writing the result, 100% of the input read, 1234 of 5678 result rows written, "
       "0:04, about 0:07 left"},
      {"writing with its total in the short form",
       {run_step::writing, 0, 0, "", 1000, 1000, 1234, 4, 0, 5678, 2},
       80,
       "natjoin: writing, 100% read, 1234 of 5678 rows, 0:04, 0:07 left"},
      {"the rows written before the total was known do not set the pace: 234 in 2 s",
       {run_step::writing, 0, 0, "", 1000, 1000, 1234, 4, 0, 5678, 2, 1000},
       0,
       "natjoin: writing the result, 100% of the input read, 1234 of 5678 result rows written, "
       "0:04, about 0:37 left"},
      {"every row written: no time left",
       {run_step::writing, 0, 0, "", 1000, 1000, 5678, 4, 0, 5678, 2},
       0,
       "natjoin: writing the result, 100% of the input read, 5678 of 5678 result rows written, "
       "0:04"},
      {"under 1% read: no time left yet",
       {run_step::reading, 1, 1, "", 1000, 9, 0, 5},
       0,
       "natjoin: reading relation 1 of 1, 0% of the input read, 0 result rows written, 0:05"},
  };
  for (const auto& row : cases) {
    const std::string line = line_of(row.at, row.columns);
    EXPECT_EQ(row.expected, line) << row.what;
    if (row.columns != 0) {
      // Strictly less, because the last column stays free. Bytes stand in for columns here, as a
      // character takes no more columns than it has bytes.
      EXPECT_LT(line.size(), row.columns) << row.what;
    }
  }
}

}  // namespace
}  // namespace natjoin
