// Reading CSV and TSV files: the quoting rules, line ends, the header, the
// errors with their lines, --check's listing, and where the values are kept.
#include "format/csv_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/progress.h"
#include "common/workers.h"

namespace natjoin {
namespace {

using namespace std::string_literals;
using rows = std::vector<std::vector<std::string>>;
using names = std::vector<std::string>;

constexpr csv_source csv_file{csv_delimiter, "t.csv", "t"};
constexpr csv_source tsv_file{tsv_delimiter, "t.tsv", "t"};

// The relation as the tests compare it: the header's names in its order,
// then each row's values in that order, read back from the columns.
struct read_back {
  names header;
  rows values;
};

read_back read_back_from(const csv_relation& relation) {
  read_back back;
  const mytype& record = relation.record;
  EXPECT_EQ("t", record.name);
  EXPECT_EQ(relation.header.size(), record.attributes.size());
  EXPECT_EQ(relation.header.size(), record.columns.size());
  for (const auto& [name, type] : record.attributes) EXPECT_EQ("", type);
  for (const std::string_view name : relation.header) back.header.emplace_back(name);
  for (std::size_t row = 0; row < record.row_count(); ++row) {
    std::vector<std::string> values;
    for (const std::string_view name : relation.header) {
      const text_column& column = record.columns.find(name)->second;
      EXPECT_EQ(record.row_count(), column.size()) << std::string(name);
      values.emplace_back(column[row]);
    }
    back.values.push_back(std::move(values));
  }
  return back;
}

// The threads a reading may take, with stretches of a few bytes, so that
// small inputs are cut on every thread and their stretches start inside
// quoted fields, after stray quotes and on empty lines. Each must give what
// one thread gives: the same relation, error, listing and count.
struct threaded {
  std::size_t threads;
  std::size_t bytes;
};
constexpr threaded pools[] = {{1, 1}, {2, 1}, {2, 5}, {4, 3}, {4, 16}, {4, 64}};

work_grain grain_of(const threaded& each) {
  work_grain grain;
  grain.cut_bytes = each.bytes;
  return grain;
}

workers pool_of(const threaded& each) { return workers(each.threads, grain_of(each)); }

std::string pool_name(const threaded& each) {
  return std::to_string(each.threads) + " threads, stretches of " + std::to_string(each.bytes) +
         " bytes";
}

// Read as a run reads a file (padded bytes of their own, which the record
// keeps alive once the input is gone) and as the fuzzer reads its buffer
// (unpadded); both must give the same relation.
read_back read_both_ways(const std::string& text, const csv_source& source) {
  csv_relation padded = read_csv(input_bytes::copy_of(text), source);
  const read_back from_padded = read_back_from(padded);
  const csv_relation unpadded = read_csv(input_bytes::unpadded(text), source);
  const read_back from_unpadded = read_back_from(unpadded);
  EXPECT_EQ(from_padded.header, from_unpadded.header);
  EXPECT_EQ(from_padded.values, from_unpadded.values);
  for (const threaded& each : pools) {
    SCOPED_TRACE(pool_name(each));
    workers pool = pool_of(each);
    for (const bool padded : {true, false}) {
      const input_bytes input = padded ? input_bytes::copy_of(text) : input_bytes::unpadded(text);
      const read_back back = read_back_from(read_csv(input, source, pool));
      EXPECT_EQ(from_padded.header, back.header);
      EXPECT_EQ(from_padded.values, back.values);
    }
  }
  return from_padded;
}

struct read_case {
  const char* what;
  std::string input;
  const csv_source& source;
  names header;
  rows values;
};

TEST(csv_reader, reads_records_by_the_rules) {
  const read_case cases[] = {
      {"plain", "a,b\n1,2\n3,4\n", csv_file, {"a", "b"}, {{"1", "2"}, {"3", "4"}}},
      {"header order kept, maps in name order", "b,a\n1,2\n", csv_file, {"b", "a"}, {{"1", "2"}}},
      {"no final line end", "a,b\n1,2", csv_file, {"a", "b"}, {{"1", "2"}}},
      {"header only", "a,b\n", csv_file, {"a", "b"}, {}},
      {"header only, no line end", "a,b", csv_file, {"a", "b"}, {}},
      {"quoted delimiter and quotes",
       "a,b\n\"x,y\",\"say \"\"hi\"\"\"\n",
       csv_file,
       {"a", "b"},
       {{"x,y", "say \"hi\""}}},
      {"quoted names", "\"a,1\",\"b\"\"\"\nx,y\n", csv_file, {"a,1", "b\""}, {{"x", "y"}}},
      {"only a doubled quote", "a\n\"\"\"\"\n", csv_file, {"a"}, {{"\""}}},
      {"quoted line ends kept",
       "a,b\n\"1\r\n2\",\"3\n\"\n",
       csv_file,
       {"a", "b"},
       {{"1\r\n2", "3\n"}}},
      {"CR LF line ends", "a,b\r\n1,2\r\n3,\r\n", csv_file, {"a", "b"}, {{"1", "2"}, {"3", ""}}},
      {"CR LF after a quoted field", "a,b\r\n\"1\",\"2\"\r\n", csv_file, {"a", "b"}, {{"1", "2"}}},
      {"a CR not before LF is a byte", "a,b\n1\r,2\r3\n", csv_file, {"a", "b"}, {{"1\r", "2\r3"}}},
      {"two CRs: one is a byte", "a\n1\r\r\n", csv_file, {"a"}, {{"1\r"}}},
      {"a CR ending the input ends the record", "a\n1\r", csv_file, {"a"}, {{"1"}}},
      {"a quoted CR before LF kept", "a\n\"1\r\"\n", csv_file, {"a"}, {{"1\r"}}},
      {"BOM skipped",
       "\xef\xbb\xbf"
       "a,b\n1,2\n",
       csv_file,
       {"a", "b"},
       {{"1", "2"}}},
      {"BOM only at the start", "a\n\xef\xbb\xbf\n", csv_file, {"a"}, {{"\xef\xbb\xbf"}}},
      {"empty fields",
       "a,b,c\n,,\n1,,\n",
       csv_file,
       {"a", "b", "c"},
       {{"", "", ""}, {"1", "", ""}}},
      {"empty field at the end of the input", "a,b\n1,", csv_file, {"a", "b"}, {{"1", ""}}},
      {"one column of empty values", "a\n\"\"\n\"\"\r\n\"\"", csv_file, {"a"}, {{""}, {""}, {""}}},
      {"empty lines skipped",
       "\n\r\na,b\n\n1,2\r\n\r\n\n3,4\n\n",
       csv_file,
       {"a", "b"},
       {{"1", "2"}, {"3", "4"}}},
      {"an empty name", "a,\n1,2\n", csv_file, {"a", ""}, {{"1", "2"}}},
      {"unquoted fields byte for byte",
       "a,b\n x ,a\"b\"\n",
       csv_file,
       {"a", "b"},
       {{" x ", "a\"b\""}}},
      {"a quote after a blank is a byte",
       "a,b\n \"x,y\"\n",
       csv_file,
       {"a", "b"},
       {{" \"x", "y\""}}},
      {"bytes after a closing quote kept",
       "a,b\n\"ab\"c,\"x\"y\"z\"\n",
       csv_file,
       {"a", "b"},
       {{"abc", "xy\"z\""}}},
      {"bytes after a closing quote, CR LF", "a\n\"ab\" \r\n", csv_file, {"a"}, {{"ab "}}},
      {"TSV: commas are bytes", "a\tb\n1,2\t\"3\t4\"\n", tsv_file, {"a", "b"}, {{"1,2", "3\t4"}}},
      {"TSV: no final line end", "a\tb\n1\t", tsv_file, {"a", "b"}, {{"1", ""}}},
      {"a long value",
       "a,b\n" + std::string(5000, 'x') + ",1\n",
       csv_file,
       {"a", "b"},
       {{std::string(5000, 'x'), "1"}}},
      {"a NUL byte is a byte", "a\nx\0y\n"s, csv_file, {"a"}, {{"x\0y"s}}},
  };
  for (const read_case& each : cases) {
    SCOPED_TRACE(each.what);
    const read_back back = read_both_ways(each.input, each.source);
    EXPECT_EQ(each.header, back.header);
    EXPECT_EQ(each.values, back.values);
  }
}

// The message each error throws, with the line where its record starts.
TEST(csv_reader, errors_name_their_line) {
  const struct {
    std::string input;
    std::string message;
  } cases[] = {
      {"", "t.csv: the file is empty: it has no header"},
      {"\xef\xbb\xbf", "t.csv: the file is empty: it has no header"},
      {"\n\r\n", "t.csv: the file holds only empty lines: it has no header"},
      {"a,b,c\n1,2,3\n1,2,3,4\n", "t.csv:3: 4 fields where the header has 3"},
      {"a,b\n1\n", "t.csv:2: 1 field where the header has 2"},
      // Lines inside quoted fields and empty lines count.
      {"a,b\n\"1\n\n2\",3\n\n4\n", "t.csv:6: 1 field where the header has 2"},
      {"a,b\n1,\"2\r\n3\"\r\n4,5,6\r\n", "t.csv:4: 3 fields where the header has 2"},
      {"a,b,a\n1,2,3\n", "t.csv:1: the name 'a' is given twice in the header"},
      {"\n\"\",\"\"\n", "t.csv:2: the name '' is given twice in the header"},
      {"a,b\n1,\"2\n\n", "t.csv:2: a quoted field is never closed"},
      {"a,b\n1,\"2\"\"\n", "t.csv:2: a quoted field is never closed"},
      {"\"a,b\n", "t.csv:1: a quoted field in the header is never closed"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(testing::PrintToString(each.input));
    try {
      read_csv(input_bytes::copy_of(each.input), csv_file);
      ADD_FAILURE() << "no error";
    } catch (const csv_error& error) {
      EXPECT_EQ(each.message, error.what());
    }
    for (const threaded& threads : pools) {
      workers pool = pool_of(threads);
      try {
        read_csv(input_bytes::copy_of(each.input), csv_file, pool);
        ADD_FAILURE() << "no error on " << pool_name(threads);
      } catch (const csv_error& error) {
        EXPECT_EQ(each.message, error.what()) << pool_name(threads);
      }
    }
  }
}

// A record of the wrong length names the likely cause when the other
// delimiter gives the header's count on every one of the first records; a
// file in UTF-16 or UTF-32 is told by its byte-order mark before anything
// is read. Near misses beside each hit.
TEST(csv_reader, errors_name_the_likely_cause) {
  const std::string utf16 =
      "the file is UTF-16 (a byte-order mark at its start); natjoin "
      "reads UTF-8: convert it first, e.g. iconv -f UTF-16 -t UTF-8";
  const std::string utf32 =
      "the file is UTF-32 (a byte-order mark at its start); natjoin "
      "reads UTF-8: convert it first, e.g. iconv -f UTF-32 -t UTF-8";
  const struct {
    const csv_source& source;
    std::string input;
    std::string message;
  } cases[] = {
      {csv_file, "a\tb\n1\t2\n1\t2,3\n",
       "t.csv:3: 2 fields where the header has 1: is it tab-separated? try --tsv"},
      {tsv_file, "a,b,c\n1,2,3\n1,2,3\t4\n",
       "t.tsv:3: 2 fields where the header has 1: is it comma-separated? try --csv"},
      // Empty lines and a UTF-8 mark before the header are skipped there too.
      {csv_file, "\xef\xbb\xbf\na\tb\n\n1\t2,3\n",
       "t.csv:4: 2 fields where the header has 1: is it tab-separated? try --tsv"},
      // The other delimiter gives another count on a first record.
      {csv_file, "a\tb\n1\t2\t3\n1,2\n", "t.csv:3: 2 fields where the header has 1"},
      // Or one field everywhere: no delimiter of either kind.
      {csv_file, "a\n1\n1,2\n", "t.csv:3: 2 fields where the header has 1"},
      {tsv_file, "a\n1\n1\t2\n", "t.tsv:3: 2 fields where the header has 1"},
      // A header alone gives nothing to compare.
      {csv_file, "a\tb,c\n", ""},
      {csv_file,
       "\xff\xfe"
       "a\0,\0b\0\n\0"s,
       "t.csv: " + utf16},
      {csv_file, "\xfe\xff\0a\0,\0b\0\n"s, "t.csv: " + utf16},
      {tsv_file,
       "\xff\xfe\0\0"
       "a\0\0\0"s,
       "t.tsv: " + utf32},
      {csv_file, "\0\0\xfe\xff\0\0\0a"s, "t.csv: " + utf32},
      // A mark that is not at the start is a value's bytes.
      {csv_file, "a\n\xff\xfe\n", ""},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(testing::PrintToString(each.input));
    for (const threaded& threads : pools) {
      workers pool = pool_of(threads);
      std::string message;
      try {
        read_csv(input_bytes::copy_of(each.input), each.source, pool);
      } catch (const csv_error& error) {
        message = error.what();
      }
      EXPECT_EQ(each.message, message) << pool_name(threads);
    }
  }
}

// --check lists every error and finding, each on its line, and reads on:
// the rows that are right are kept.
TEST(csv_reader, check_lists_every_line) {
  const struct {
    std::string input;
    std::vector<std::string> listed;
    names header;
    rows values;
  } cases[] = {
      {"a,b\n1\n2,3\n4,5,6\n7,8",
       {"2: 1 field where the header has 2", "4: 3 fields where the header has 2"},
       {"a", "b"},
       {{"2", "3"}, {"7", "8"}}},
      {"a,b,a\n1,2,3\n",
       {"1: the name 'a' is given twice in the header"},
       {"a", "b"},
       {{"1", "2"}}},
      {"a\n\"x\"y\n\"z\"\n",
       {"2: bytes after the closing quote of a field are kept after its quoted part: "
        "'\"x\"y' is read as 'xy'"},
       {"a"},
       {{"xy"}, {"z"}}},
      {"a,b\n1,2\n\"3,4\n5,6\n", {"3: a quoted field is never closed"}, {"a", "b"}, {{"1", "2"}}},
      {"", {"1: the file is empty: it has no header"}, {}, {}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(testing::PrintToString(each.input));
    for (const threaded& threads : pools) {
      SCOPED_TRACE(pool_name(threads));
      workers pool = pool_of(threads);
      input_findings findings(findings_kept::listed);
      const csv_relation relation =
          read_csv(input_bytes::copy_of(each.input), csv_file, findings, pool);
      EXPECT_EQ(each.listed, findings.listed());
      const read_back back = read_back_from(relation);
      EXPECT_EQ(each.header, back.header);
      EXPECT_EQ(each.values, back.values);
    }
  }
}

// A normal run counts the lines with bytes after a closing quote, for its
// warning, and still throws at an error.
TEST(csv_reader, a_run_counts_findings) {
  input_findings findings(findings_kept::counted);
  read_csv(input_bytes::copy_of("a,b\n\"1\"x,\"2\"y\n3,4\n\"5\"z,6\n"), csv_file, findings);
  EXPECT_EQ(2u, findings.lines());
  EXPECT_THROW(read_csv(input_bytes::copy_of("a\n1,2\n"), csv_file, findings), csv_error);
}

// What a reading gives, as one text: the error, or the header, the rows,
// the listing and the count of lines with findings.
std::string outcome_of(const std::string& text, const csv_source& source, findings_kept kept,
                       workers& pool) {
  input_findings findings(kept);
  std::string outcome;
  try {
    const read_back back =
        read_back_from(read_csv(input_bytes::copy_of(text), source, findings, pool));
    outcome = testing::PrintToString(back.header) + testing::PrintToString(back.values);
  } catch (const csv_error& error) {
    outcome = std::string("error: ") + error.what();
  }
  return outcome + testing::PrintToString(findings.listed()) + std::to_string(findings.lines());
}

// Inputs of random bytes from the few that matter (quotes in and out of
// place, line ends, delimiters, empty lines, ragged records), cut on every
// thread, read as one thread reads them, whatever is kept of the findings.
TEST(csv_reader, every_thread_count_reads_as_one) {
  constexpr std::string_view bytes[] = {"a",    "bc", ",",    "\t", "\"",
                                        "\"\"", "\n", "\r\n", "\r", "\n\n"};
  std::mt19937 random(23);
  workers one;
  std::vector<std::unique_ptr<workers>> many;
  for (const threaded& each : pools)
    many.push_back(std::make_unique<workers>(each.threads, grain_of(each)));
  for (int input = 0; input < 300; ++input) {
    std::string text = input % 3 == 0 ? "a,b\n" : "a,b,c\n";
    const std::size_t length = random() % 200;
    for (std::size_t piece = 0; piece < length; ++piece) {
      text += bytes[random() % std::size(bytes)];
    }
    const csv_source& source = input % 5 == 0 ? tsv_file : csv_file;
    SCOPED_TRACE(testing::PrintToString(text));
    for (const findings_kept kept :
         {findings_kept::none, findings_kept::counted, findings_kept::listed}) {
      const std::string expected = outcome_of(text, source, kept, one);
      for (std::size_t each = 0; each < many.size(); ++each) {
        EXPECT_EQ(expected, outcome_of(text, source, kept, *many[each])) << pool_name(pools[each]);
      }
    }
  }
}

// The progress line's share of the input moves as a file is read: every
// byte is noted once, on one thread and on many, where stretches start
// inside quoted fields and are cut again, after a byte order mark.
TEST(csv_reader, notes_every_byte_read_once) {
  std::string quoted =
      "\xef\xbb\xbf"
      "a,b\n";
  std::string plain = "a,b\n";
  for (int row = 0; row < 300; ++row) {
    const std::string number = std::to_string(row);
    quoted.append("\"").append(number).append("\n,\",x\r\n");
    plain.append(number).append(",y\n");
  }
  std::vector<std::unique_ptr<workers>> many;
  many.push_back(std::make_unique<workers>(1));
  for (const threaded& each : pools)
    many.push_back(std::make_unique<workers>(each.threads, grain_of(each)));
  run_progress& progress = run_progress::shared();
  for (const std::string& text : {quoted, plain}) {
    for (const auto& pool : many) {
      SCOPED_TRACE(std::to_string(pool->size()) + " threads, " + text.substr(0, 12));
      // Of an input of its size, all is read; of one a byte larger, not
      // quite all: no byte is left out, none is noted twice.
      for (const auto& [input, shown] :
           {std::pair{text.size(), ", 100%"}, {text.size() + 1, ", 99%"}}) {
        progress.start(input);
        read_csv(input_bytes::copy_of(text), csv_file, *pool);
        const std::string line =
            progress.line(std::chrono::steady_clock::now(), std::chrono::seconds(0));
        EXPECT_NE(std::string::npos, line.find(std::string(shown) + " of the input read")) << line;
      }
    }
  }
}

// A relation read in lots (every lot taken, none held whole): the rows of
// every lot in order, then those left in the columns, are the rows of a
// reading without lots, with the same error, listing and count, on every
// thread count. Guards the places where a lot ends and the next starts.
TEST(csv_reader, lots_read_as_one) {
  constexpr std::string_view bytes[] = {"a", "bc", ",", "\t", "\"", "\"\"", "\n", "\r\n", "\n\n"};
  std::mt19937 random(29);
  workers one;
  for (int input = 0; input < 120; ++input) {
    std::string text = input % 3 == 0 ? "a,b\n" : "a,b,c\n";
    const std::size_t length = random() % 300;
    for (std::size_t piece = 0; piece < length; ++piece) text += bytes[random() % std::size(bytes)];
    const csv_source& source = input % 5 == 0 ? tsv_file : csv_file;
    SCOPED_TRACE(testing::PrintToString(text));
    for (const findings_kept kept : {findings_kept::none, findings_kept::listed}) {
      const std::string expected = outcome_of(text, source, kept, one);
      for (const threaded& each : pools) {
        workers pool = pool_of(each);
        rows taken;
        const csv_lots lots{0,
                            [&taken](mytype& record) {
                              // The header's order is the columns' here: the
                              // names a, b, c are in name order.
                              for (std::size_t row = 0; row < record.row_count(); ++row) {
                                std::vector<std::string> values;
                                for (const auto& [name, column] : record.columns) {
                                  values.emplace_back(column[row]);
                                }
                                taken.push_back(std::move(values));
                              }
                              for (auto& [name, column] : record.columns) {
                                column = text_column(column.storage());
                              }
                            },
                            {}};
        input_findings findings(kept);
        std::string outcome;
        try {
          const read_back left =
              read_back_from(read_csv(input_bytes::copy_of(text), source, findings, pool, &lots));
          taken.insert(taken.end(), left.values.begin(), left.values.end());
          outcome = testing::PrintToString(left.header) + testing::PrintToString(taken);
        } catch (const csv_error& error) {
          outcome = std::string("error: ") + error.what();
        }
        outcome += testing::PrintToString(findings.listed()) + std::to_string(findings.lines());
        EXPECT_EQ(expected, outcome) << pool_name(each);
      }
    }
  }
}

// A CSV value without quotes takes 4 bytes, found again by the cutting rule;
// a TSV value, a quoted one and one at the very end are kept whole. Guards
// the memory of large files, which no other test would see.
TEST(csv_reader, unquoted_csv_values_are_kept_by_their_start) {
  const csv_relation csv = read_csv(input_bytes::copy_of("a,b\n1,\"2\"\n3,4"), csv_file);
  const text_column& a = csv.record.columns.find("a")->second;
  const text_column& b = csv.record.columns.find("b")->second;
  EXPECT_NE(nullptr, a.cut_start(0));
  EXPECT_NE(nullptr, a.cut_start(1));
  EXPECT_EQ(nullptr, b.cut_start(0));
  EXPECT_EQ(nullptr, b.cut_start(1));  // no line end after it
  const csv_relation tsv = read_csv(input_bytes::copy_of("a\tb\n1\t2\n"), tsv_file);
  EXPECT_EQ(nullptr, tsv.record.columns.find("a")->second.cut_start(0));
}

// Values with bytes of their own outlive the reading and the input's other
// owners; copies of the record share them.
TEST(csv_reader, own_bytes_live_with_the_columns) {
  mytype copy;
  {
    std::string text = "a\n";
    for (int row = 0; row < 5000; ++row) text += "\"v\"\"" + std::to_string(row) + "\"\n";
    copy = read_csv(input_bytes::copy_of(std::move(text)), csv_file).record;
  }
  const text_column& a = copy.columns.find("a")->second;
  ASSERT_EQ(5000u, a.size());
  EXPECT_EQ("v\"0", a[0]);
  EXPECT_EQ("v\"4999", a[4999]);
}

TEST(csv_reader, relation_names_from_paths) {
  const struct {
    std::string_view path;
    std::string_view name;
  } cases[] = {
      {"orders.csv", "orders"},
      {"-", "stdin"},
      {"a.b.csv", "a.b"},
      {"dir/x.y/orders.tsv", "orders"},
      {"./orders", "orders"},
      {"orders.", "orders"},
      {".hidden", ".hidden"},
      {"..csv", "..csv"},
      {"dir/.a.csv", ".a"},
      {"./-", "-"},
      // A compressed file is named for what it holds.
      {"orders.csv.gz", "orders"},
      {"orders.tsv.ZST", "orders"},
      {"orders.gz", "orders"},
      {".gz", ".gz"},
  };
  for (const auto& each : cases) EXPECT_EQ(each.name, csv_relation_name(each.path)) << each.path;
}

}  // namespace
}  // namespace natjoin
