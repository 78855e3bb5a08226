#include "spill/spill.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/relation_text_for_tests.h"
#include "join/reference_join_for_tests.h"
#include "os/file_error.h"
#include "os/memory_ledger.h"
#include "run/driver.h"
#include "spill/spill_file.h"

namespace natjoin {
namespace {

namespace fs = std::filesystem;

// A directory of the test's own for the runs' temporary directories, which
// must be empty again after every run.
class spill_directory {
 public:
  spill_directory()
      : path_(fs::temp_directory_path() / ("natjoin-spill-test-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~spill_directory() { fs::remove_all(path_); }
  std::string path() const { return path_.string(); }
  bool empty() const { return fs::is_empty(path_); }

 private:
  fs::path path_;
};

// Small inputs take every path of many threads in it.
constexpr work_grain finest{1, 1, 1, 1, 1};

memory_budget spilling(std::size_t block_rows, const spill_directory& directory) {
  memory_budget budget;
  budget.bytes = std::uint64_t{64} << 20;
  budget.block_rows = block_rows;
  budget.temp_parent = directory.path();
  return budget;
}

// The explanation without its "; spills N bytes to disk" notes.
std::string without_spill_notes(std::string explained) {
  constexpr std::string_view opening = "; spills ";
  constexpr std::string_view closing = " to disk";
  for (std::size_t at = explained.find(opening); at != std::string::npos;
       at = explained.find(opening, at)) {
    const std::size_t end = explained.find(closing, at);
    if (end == std::string::npos) break;
    explained.erase(at, end + closing.size() - at);
  }
  return explained;
}

TEST(sizes, read_and_written) {
  const struct {
    const char* text;
    bool valid;
    std::uint64_t bytes;
  } cases[] = {
      {"0", true, 0},
      {"1000", true, 1000},
      {"4K", true, 4096},
      {"512M", true, 512ull << 20},
      {"1g", true, 1ull << 30},
      {"2T", true, 2ull << 40},
      {"18446744073709551615", true, 18446744073709551615ull},
      {"18446744073709551616", false, 0},
      {"16777216T", false, 0},
      {"", false, 0},
      {"M", false, 0},
      {"-1", false, 0},
      // A unit with B is a power of 1000, with iB or alone of 1024, in any
      // case; with a unit, a fraction, its part of a byte dropped.
      {"12MB", true, 12000000},
      {"512mb", true, 512000000},
      {"1GB", true, 1000000000},
      {"2kB", true, 2000},
      {"1TB", true, 1000000000000ull},
      {"512MiB", true, 512ull << 20},
      {"1gib", true, 1ull << 30},
      {"3KiB", true, 3072},
      {"1.5G", true, 3ull << 29},
      {"1.5GB", true, 1500000000},
      {"0.5MiB", true, 512ull << 10},
      {"1.3K", true, 1331},
      {"2.25T", true, 9ull << 38},
      {"1.", false, 0},
      {".5G", false, 0},
      {"1.5", false, 0},
      {"1.2.3G", false, 0},
      {"1B", false, 0},
      {"1iB", false, 0},
      {"1KIBB", false, 0},
      {"1Mi", false, 0},
      {"1 MB", false, 0},
      {"1e3M", false, 0},
      {"16777216TB", true, 16777216000000000000ull},
      {"18446745TB", false, 0},
      {"0.0000000000000000001K", false, 0},
      {" 1M", false, 0},
      {"1P", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint64_t bytes = 7;
    EXPECT_EQ(parse_size(c.text, bytes), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(bytes, c.bytes);
    // Written back, a size reads as the same number.
    std::uint64_t again = 0;
    ASSERT_TRUE(parse_size(size_text(bytes), again));
    EXPECT_EQ(again, bytes);
  }
  EXPECT_EQ(size_text(512ull << 20), "512M");
  EXPECT_EQ(size_text(1536ull << 10), "1536K");
  EXPECT_EQ(size_text(1000), "1000");
}

// Every golden case with every relation and join on disk in blocks of one,
// two and five rows, and of two on four threads in the finest grain (a piece
// of output a row): the bytes written by hand for the case.
TEST(spill, golden_cases) {
  spill_directory directory;
  const std::vector<test::golden_case> cases = test::golden_cases(NATJOIN_GOLDEN_DIR);
  const std::pair<std::size_t, std::size_t> ways[] = {{1, 1}, {2, 1}, {5, 1}, {2, 4}};
  for (const test::golden_case& golden : cases) {
    for (const auto& [block_rows, threads] : ways) {
      SCOPED_TRACE(golden.name + ", blocks of " + std::to_string(block_rows) + " on " +
                   std::to_string(threads) + " threads");
      const work_grain grain = threads > 1 ? finest : work_grain{};
      const std::string output = (golden.explaining ? explain_to_string : run_to_string)(
          golden.input, threads, grain, spilling(block_rows, directory));
      EXPECT_EQ(golden.expected, test::with_line_feeds(without_spill_notes(output)));
      EXPECT_TRUE(directory.empty());
    }
  }
  EXPECT_GT(cases.size(), 40u);
}

// The result alone as CSV, with every relation and join on disk in blocks of
// one and two rows: the bytes of the run in memory.
TEST(spill, golden_cases_as_csv) {
  spill_directory directory;
  const output_form csv{false, table_format::csv};
  for (const test::golden_case& golden : test::golden_cases(NATJOIN_GOLDEN_DIR)) {
    if (golden.explaining) continue;
    const std::string in_memory = form_to_string(golden.input, csv);
    for (const std::size_t block_rows : {1, 2}) {
      SCOPED_TRACE(golden.name + ", blocks of " + std::to_string(block_rows));
      EXPECT_EQ(in_memory,
                form_to_string(golden.input, csv, 1, {}, spilling(block_rows, directory)));
      EXPECT_TRUE(directory.empty());
    }
  }
}

// A value of every length around the bounds of the cutting rule (the word,
// the longest value kept by its start, twice that), at the end of a line, before
// a "," and at the very end of the input, with each kind of line end: the echo
// and the result hold the value as the format reads it, never the carriage
// return of a line end, in memory, on many threads in the finest grain and
// on disk. Guards a copy of a 4,095-byte value that kept the carriage return
// after it.
TEST(cut_values, every_length_around_the_bounds_reads_and_writes_as_cut) {
  spill_directory directory;
  const struct {
    const char* what;
    std::string line_end;
    std::string last_line_end;
  } endings[] = {
      {"line feeds", "\n", "\n"},
      {"carriage returns and line feeds", "\r\n", "\r\n"},
      {"line feeds, none at the end", "\n", ""},
      {"carriage returns and line feeds, none at the end", "\r\n", ""},
      {"carriage returns and line feeds, a carriage return at the end", "\r\n", "\r"},
  };
  for (const std::size_t length : {0, 1, 7, 8, 4095, 4096, 4097, 8191, 8192}) {
    std::string value;
    for (std::size_t at = 0; at < length; ++at) value += static_cast<char>('a' + at % 23);
    for (const auto& ending : endings) {
      SCOPED_TRACE(std::to_string(length) + " bytes, " + ending.what);
      const std::string& end = ending.line_end;
      const std::string input = "R,S" + end + end + "R(k int, v text)" + end + "1," + value + end +
                                "2," + value + end + end + "S(k int, u text, w text)" + end + "1," +
                                value + ",y" + end + "2,z," + value + ending.last_line_end;
      const std::string expected = "R,S\n\nR(k int, v text)\n1," + value + "\n2," + value +
                                   "\n\nS(k int, u text, w text)\n1," + value + ",y\n2,z," + value +
                                   "\n\nresult(k int, u text, v text, w text)\n1," + value + "," +
                                   value + ",y\n2,z," + value + "," + value + "\n\n";
      EXPECT_EQ(expected, test::with_line_feeds(run_to_string(input)));
      EXPECT_EQ(expected, test::with_line_feeds(run_to_string(input, 4, finest)));
      for (const auto& [block_rows, threads] :
           {std::pair<std::size_t, std::size_t>{1, 1}, {2, 3}}) {
        SCOPED_TRACE("blocks of " + std::to_string(block_rows) + " on " + std::to_string(threads) +
                     " threads");
        EXPECT_EQ(expected, test::with_line_feeds(run_to_string(input, threads, finest,
                                                                spilling(block_rows, directory))));
      }
    }
  }
  EXPECT_TRUE(directory.empty());
}

// Relations of a few attributes (shared names under equal and different
// type texts) and values from a small set, many rows sharing a key, folded
// on disk and in memory: the reference is the run in memory, which the
// join's own tests hold to a nested loop.
std::string random_input(std::mt19937& random, std::size_t relations) {
  static const std::vector<std::string> names = {"B", "a", "ab", "b"};
  static const std::vector<std::string> types = {"int", "long int"};
  static const std::vector<std::string> values = {"1", "01", " 1", "",
                                                  "a-long-value-of-more-than-eight"};
  std::string text;
  for (std::size_t relation = 0; relation < relations; ++relation) text += relation ? ",R" : "R";
  text += "\n\n";
  for (std::size_t relation = 0; relation < relations; ++relation) {
    std::map<std::string, std::string> attributes;
    const std::size_t count = random() % 4;
    while (attributes.size() < count)
      attributes[names[random() % names.size()]] = types[random() % 2];
    text += 'R';
    text += std::to_string(relation);
    text += '(';
    std::size_t item = 0;
    for (const auto& [name, type] : attributes) {
      text += name + " " + type + (++item < attributes.size() ? ", " : ")");
    }
    text += "\n";
    const std::size_t rows = count == 0 ? 0 : random() % 25;
    for (std::size_t row = 0; row < rows; ++row) {
      for (std::size_t value = 0; value < count; ++value) {
        // A lone empty value would end the relation.
        const std::size_t choices = count == 1 ? values.size() - 2 : values.size();
        if (value > 0) text += ',';
        text += values[random() % choices];
      }
      text += "\n";
    }
    text += "\n";
  }
  return text;
}

TEST(spill, folds_match_the_run_in_memory) {
  spill_directory directory;
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::string input = random_input(random, 2 + seed % 3);
    const std::string expected = run_to_string(input);
    const std::string explained = explain_to_string(input);
    // Partitions are joined on every thread (from three on in the finest
    // grain, which merges results in chunks of four left rows). Relations of
    // no more rows than a block wait to be joined with the running result in
    // one pass: with blocks of 25 rows, every relation after the first does.
    for (const auto& [block_rows, threads] :
         {std::pair<std::size_t, std::size_t>{1, 1}, {3, 3}, {7, 2}, {25, 4}}) {
      SCOPED_TRACE("blocks of " + std::to_string(block_rows) + " on " + std::to_string(threads) +
                   " threads");
      const memory_budget budget = spilling(block_rows, directory);
      const work_grain grain = threads > 2 ? finest : work_grain{};
      EXPECT_EQ(run_to_string(input, threads, grain, budget), expected);
      EXPECT_EQ(without_spill_notes(explain_to_string(input, threads, grain, budget)), explained);
    }
    EXPECT_TRUE(directory.empty());
  }
}

// Folds of two to four seeded random relations, every join spilled, against
// the plain nested loop of the join's own tests.
TEST(spill, folds_match_a_plain_nested_loop) {
  spill_directory directory;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::size_t relations = 2 + seed % 3;
    std::string input;
    std::string expected;
    test::plain_relation result;
    for (std::size_t relation = 0; relation < relations; ++relation) input += relation ? ",R" : "R";
    expected = input + "\n\n";
    input += "\n\n";
    for (std::size_t relation = 0; relation < relations; ++relation) {
      const test::plain_relation operand = test::random_relation(random);
      const std::string text =
          test::plain_text(std::string("R").append(std::to_string(relation)), operand);
      // A relation without attributes is written without the empty line
      // that ends it when read.
      input += operand.attributes.empty() ? text + "\n" : text;
      expected += text;
      result = relation == 0 ? operand : test::plain_join(result, operand);
    }
    expected += test::plain_text("result", result);
    for (const std::size_t block_rows : {1, 2, 4}) {
      SCOPED_TRACE("blocks of " + std::to_string(block_rows));
      EXPECT_EQ(test::with_line_feeds(
                    run_to_string(input, 1 + block_rows % 3, {}, spilling(block_rows, directory))),
                expected);
    }
  }
  EXPECT_TRUE(directory.empty());
}

// One key on hundreds of rows on both sides: the partition holding it cannot
// fit one block, so its rows are joined block by block and merged back.
TEST(spill, a_key_larger_than_a_block) {
  spill_directory directory;
  std::string input = "L,R,T\n\nL(k int, l int)\n";
  for (int row = 0; row < 300; ++row)
    input += std::to_string(row % 3 == 0 ? 1 : row) + "," + std::to_string(row) + "\n";
  input += "\nR(k int, r int)\n";
  for (int row = 0; row < 200; ++row)
    input += std::to_string(row % 2 == 0 ? 1 : row + 1000) + "," + std::to_string(row) + "\n";
  input += "\nT(l int, t char)\n";
  for (int row = 0; row < 300; row += 2)
    input += std::to_string(row) + std::string(",t") + std::to_string(row) + "\n";
  input += "\n";
  const std::string expected = run_to_string(input);
  for (const std::size_t block_rows : {1, 16, 99}) {
    SCOPED_TRACE("blocks of " + std::to_string(block_rows));
    EXPECT_EQ(run_to_string(input, 1, {}, spilling(block_rows, directory)), expected);
    EXPECT_EQ(run_to_string(input, 4, {}, spilling(block_rows, directory)), expected);
  }
  EXPECT_TRUE(directory.empty());
}

// A budget that holds the buffers but not the tables: the relations are read
// to disk as they outgrow their share and the joins spill without the knob,
// with the same bytes.
TEST(spill, a_small_budget_alone_spills) {
  spill_directory directory;
  std::string input = "R,S,T\n\nR(a int, b int)\n";
  for (int row = 0; row < 60000; ++row)
    input += std::to_string(row) + "," + std::to_string(row * 7 % 60000) + "\n";
  input += "\nS(b int, c char)\n";
  for (int row = 0; row < 60000; ++row)
    input += std::to_string(row) + ",c" + std::to_string(row % 9) + "\n";
  input += "\nT(c char, d int)\n";
  for (int row = 0; row < 9; ++row)
    input += std::string("c") + std::to_string(row) + "," + std::to_string(row) + "\n";
  input += "\n";
  memory_budget budget = spilling(0, directory);
  budget.bytes = std::uint64_t{3} << 20;
  EXPECT_EQ(run_to_string(input, 1, {}, budget), run_to_string(input));
  const std::string explained = explain_to_string(input, 1, {}, budget);
  EXPECT_NE(explained.find("; spills "), std::string::npos) << explained;
  EXPECT_EQ(without_spill_notes(explained), explain_to_string(input));
  EXPECT_TRUE(directory.empty());
}

// A row wider than the whole budget cannot be joined at all: the run says by
// how much, and leaves no temporary file.
TEST(spill, a_budget_too_small_for_one_row) {
  spill_directory directory;
  std::string header = "R(";
  for (int attribute = 0; attribute < 60000; ++attribute) {
    header += attribute > 0 ? ", a" : "a";
    header += std::to_string(attribute);
    header += " int";
  }
  // The wide relation is the right operand, whose rows a join holds.
  const std::string input = "S,R\n\nS(a0 int)\n1\n\n" + header + ")\n1\n\n";
  memory_budget budget = spilling(1, directory);
  budget.bytes = least_budget;
  try {
    run_to_string(input, 1, {}, budget);
    ADD_FAILURE() << "the run went through";
  } catch (const budget_too_small& error) {
    EXPECT_EQ(error.budget, least_budget);
    EXPECT_GT(error.needed, least_budget);
    EXPECT_EQ(std::string(error.what())
                  .rfind("--memory-limit 2M is too small for this input (it needs at least ", 0),
              0u)
        << error.what();
  }
  EXPECT_TRUE(directory.empty());
}

// The attributes cannot go to disk: a relation whose attributes alone take
// more than the budget ends the run with the budget's message as they are
// read, and every byte they took is given back; a budget that holds them
// gives the bytes of a run without one.
TEST(spill, attributes_past_the_budget_end_the_run) {
  spill_directory directory;
  std::string header = "R(";
  for (int attribute = 0; attribute < 50000; ++attribute) {
    header += attribute > 0 ? ", a" : "a";
    header += std::to_string(attribute);
    header += " int";
  }
  const std::string input = "R\n\n" + header + ")\n1\n\n";
  memory_budget budget;
  budget.temp_parent = directory.path();
  budget.bytes = least_budget;
  const std::uint64_t fixed_before = memory_ledger::shared().fixed();
  const std::uint64_t used_before = memory_ledger::shared().used();
  try {
    run_to_string(input, 2, {}, budget);
    ADD_FAILURE() << "the run went through";
  } catch (const budget_too_small& error) {
    EXPECT_EQ(error.budget, least_budget);
    EXPECT_GT(error.needed, least_budget);
  }
  EXPECT_EQ(memory_ledger::shared().fixed(), fixed_before);
  EXPECT_EQ(memory_ledger::shared().used(), used_before);
  budget.bytes = 64 * mebibyte;
  EXPECT_EQ(run_to_string(input, 2, {}, budget), run_to_string(input));
  EXPECT_TRUE(directory.empty());
}

// A writer made without a guess of its record count buffers as many records
// as its bytes hold (the guess plus a few once wrapped round to 15 records,
// a write call every 15 rows).
TEST(spill, a_writer_without_a_guess_fills_its_buffer) {
  spill_directory directory;
  spill_space space(spilling(0, directory));
  const std::unique_ptr<spill_file> file = space.new_file();
  record_writer writer(*file, 2, 64 * 1024);
  for (std::uint64_t record = 0; record < 1000; ++record) {
    std::uint64_t* words = writer.next();
    words[0] = record;
    words[1] = ~record;
  }
  EXPECT_EQ(file->words(), 0u) << "written before the buffer was full";
  writer.flush();
  EXPECT_EQ(file->words(), 2000u);
  std::uint64_t words[2];
  file->read(2 * 999, words, 2);
  EXPECT_EQ(words[0], 999u);
  EXPECT_EQ(words[1], ~std::uint64_t{999});
}

// A temporary directory that cannot be made is reported with the path tried.
TEST(spill, a_missing_temporary_directory) {
  spill_directory directory;
  memory_budget budget = spilling(1, directory);
  budget.temp_parent = directory.path() + "/missing";
  try {
    run_to_string("R,S\n\nR(a int)\n1\n\nS(a int)\n1\n\n", 1, {}, budget);
    ADD_FAILURE() << "the run went through";
  } catch (const file_error& error) {
    EXPECT_EQ(std::string(error.what()), "cannot use '" + budget.temp_parent +
                                             "' for temporary files: No such file or directory");
  }
}

// Two relations of 61 attributes sharing one, under the least budget: whether
// the run fits, and its bytes, must not depend on the thread count (a
// block's table once took the budget divided by the threads, and 1,024 of
// them left none).
TEST(budget, thread_count_decides_nothing) {
  spill_directory directory;
  std::string input = "P,Q\n\n";
  for (const char side : {'p', 'q'}) {
    input += static_cast<char>(side - 32);
    input += "(k int";
    for (int attribute = 0; attribute < 60; ++attribute) {
      input += ", ";
      input += side;
      input += std::to_string(attribute);
      input += " int";
    }
    input += ")\n";
    for (int row = 0; row < 200; ++row) {
      input += std::to_string(row);
      for (int attribute = 0; attribute < 60; ++attribute) {
        input += ',';
        input += std::to_string(row * 100 + attribute);
      }
      input += "\n";
    }
    input += "\n";
  }
  const std::string expected = run_to_string(input);
  memory_budget budget = spilling(0, directory);
  budget.bytes = least_budget;
  for (const std::size_t threads : {1, 64, 1024}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    EXPECT_EQ(run_to_string(input, threads, {}, budget), expected);
    // And on disk, every join in blocks of a few rows.
    budget.block_rows = 7;
    EXPECT_EQ(run_to_string(input, threads, {}, budget), expected);
    budget.block_rows = 0;
  }
  EXPECT_TRUE(directory.empty());
}

// A random fold made to press on the budget: one relation of thousands of
// rows whose key is skewed (a fifth of its rows share one key), others of a
// few rows with values of 4 KiB and more, relations of one row (a product
// when they share nothing), and rows of up to 40 attributes.
std::string pressing_fold(std::mt19937& random) {
  const std::size_t relations = 2 + random() % 3;
  const std::size_t large = random() % (relations + 1);  // none when == relations
  std::string text;
  for (std::size_t relation = 0; relation < relations; ++relation) text += relation ? ",R" : "R";
  text += "\n\n";
  for (std::size_t relation = 0; relation < relations; ++relation) {
    const bool one_row = relation != large && random() % 3 == 0;
    const std::size_t rows = relation == large ? 1000 + random() % 5000
                             : one_row         ? 1
                                               : 1 + random() % 12;
    // The key: k, or (in a relation of one row, now and then) nothing in
    // common at all, or k under another type text.
    const bool keyed = !(one_row && random() % 2 == 0);
    // (A product of two relations of many rows would make the fold slow,
    // not harder.)
    const bool other_type = keyed && one_row && random() % 3 == 0;
    const std::size_t payload = random() % 4 == 0 ? 20 + random() % 21 : random() % 4;
    // Long values only where a key limits the rows they are repeated into,
    // one in a row: the output stays small enough for hundreds of folds.
    const bool long_values = relation != large && keyed && random() % 3 == 0;
    text += 'R';
    text += std::to_string(relation);
    text += '(';
    std::vector<std::string> items;
    if (keyed) items.push_back(other_type ? "k long" : "k int");
    for (std::size_t attribute = 0; attribute < payload; ++attribute) {
      // Names in name order: r<relation>_<two digits>.
      std::string name = "r";
      name += std::to_string(relation);
      name += attribute < 10 ? "_0" : "_";
      name += std::to_string(attribute);
      name += " t";
      items.push_back(std::move(name));
    }
    if (items.empty()) items.push_back("r" + std::to_string(relation) + "_00 t");
    for (std::size_t item = 0; item < items.size(); ++item) {
      if (item > 0) text += ", ";
      text += items[item];
    }
    text += ")\n";
    for (std::size_t row = 0; row < rows; ++row) {
      std::string line;
      if (keyed) {
        const bool skewed = relation == large ? random() % 5 == 0 : true;
        line += std::to_string(relation == large && !skewed ? 10 + row : random() % 8);
      }
      for (std::size_t attribute = keyed ? 1 : 0; attribute < items.size(); ++attribute) {
        if (!line.empty() || attribute > 0) line += ',';
        if (long_values && attribute == items.size() - 1) {
          line += std::string(4096 + random() % 1000, static_cast<char>('a' + random() % 26));
        } else {
          line += 'v';
          line += std::to_string(random() % 1000);
        }
      }
      text += line;
      text += '\n';
    }
    text += '\n';
  }
  return text;
}

// What a run gives: its bytes, or the one failure a budget may cause.
std::string outcome(const std::string& input, std::size_t threads, const memory_budget& budget) {
  try {
    return run_to_string(input, threads, {}, budget);
  } catch (const budget_too_small&) {
    return "budget_too_small";
  }
}

// Random folds under budgets of 2M, 16M and 64M on 1, 2, 7 and 64 threads:
// the same bytes as one thread without a limit, or for every thread count
// the same budget_too_small; and the memory the ledger saw charged within
// the budget. NATJOIN_BUDGET_FOLDS=N runs N folds instead of the few
// hundred of CI.
TEST(budget, random_folds_hold_whatever_the_threads) {
  spill_directory directory;
  std::uint32_t folds = 200;
  if (const char* asked = std::getenv("NATJOIN_BUDGET_FOLDS"))
    folds = static_cast<std::uint32_t>(std::stoul(asked));
  std::size_t too_small = 0;
  std::size_t too_large = 0;
  for (std::uint32_t seed = 1; seed <= folds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::string input = pressing_fold(random);
    const std::string expected = run_to_string(input);
    // Now and then repeated keys multiply into a result of many megabytes,
    // which would make the test slow, not stronger.
    if (expected.size() > (std::size_t{4} << 20)) {
      ++too_large;
      continue;
    }
    for (const std::uint64_t mebibytes : {2, 16, 64}) {
      memory_budget budget = spilling(0, directory);
      budget.bytes = mebibytes << 20;
      const std::string alone = outcome(input, 1, budget);
      if (alone == "budget_too_small") {
        ++too_small;
      } else {
        ASSERT_EQ(alone, expected) << "under " << mebibytes << "M";
      }
      for (const std::size_t threads : {2, 7, 64}) {
        const std::uint64_t before = memory_ledger::shared().used();
        memory_ledger::shared().reset_peak();
        ASSERT_EQ(outcome(input, threads, budget), alone)
            << "under " << mebibytes << "M on " << threads << " threads";
        EXPECT_LE(memory_ledger::shared().peak() - before, budget.bytes)
            << "under " << mebibytes << "M on " << threads << " threads";
      }
    }
    EXPECT_TRUE(directory.empty());
  }
  // The folds are made to fit: a budget too small for one is rare, and so is
  // a result too large to try.
  EXPECT_LT(too_small, folds / 10);
  EXPECT_LT(too_large, folds / 5);
}

}  // namespace
}  // namespace natjoin
