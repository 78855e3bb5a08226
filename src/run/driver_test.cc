#include "run/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "format/relation_text_for_tests.h"

namespace natjoin {
namespace {

TEST(run, echoes_and_folds) {
  const struct {
    const char* what;
    std::string input;
    std::string output;
  } cases[] = {
      {"one relation: echoed, then again as result", "R\nignored\nR(b int, a int)\n1,2\n",
       "R\n\nR(a int, b int)\n1,2\n\nresult(a int, b int)\n1,2\n\n"},
      {"three relations folded left to right",
       "R,S,T\n\nR(a int)\n1\n2\n\nS(a int, b int)\n1,x\n2,y\n\nT(b int, c int)\ny,9\n\n",
       "R,S,T\n\nR(a int)\n1\n2\n\nS(a int, b int)\n1,x\n2,y\n\nT(b int, c int)\ny,9\n\n"
       "result(a int, b int, c int)\n2,y,9\n\n"},
      {"missing relations are written as '(' and leave the result alone", "R,,\n\nR(a int)\n1\n",
       "R,,\n\nR(a int)\n1\n\n(\n(\nresult(a int)\n1\n\n"},
      {"relations past the count are not read", "R\n\nR(a int)\n1\n\nS(b int)\n2\n\n",
       "R\n\nR(a int)\n1\n\nresult(a int)\n1\n\n"},
      {"an empty result keeps gathering attributes",
       "x,y,z\n\nR(a int)\n1\n\nS(a int)\n2\n\nT(c int)\n3\n\n",
       "x,y,z\n\nR(a int)\n1\n\nS(a int)\n2\n\nT(c int)\n3\n\nresult(a int, c int)\n\n"},
      {"an empty input", "", "\n\n(\nresult(\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.output, run_to_string(c.input));
  }
}

TEST(run, many_missing_relations) {
  // A command line promising far more relations than the input holds: every
  // missing one is still written, and the result is the one relation present.
  const std::size_t commas = 100000;
  std::string expected = std::string(commas, ',') + "\n\nR(a int)\n1\n\n";
  for (std::size_t missing = 0; missing < commas; ++missing) expected += "(\n";
  expected += "result(a int)\n1\n\n";
  EXPECT_EQ(expected, run_to_string(std::string(commas, ',') + "\n\nR(a int)\n1\n"));
}

// Every golden case, run in memory on four threads with work cut as finely as
// it goes: every join in morsels, partitions and pieces of a row. The bytes must be those
// written for the case by hand, as on one thread.
TEST(run, golden_cases_on_many_threads_in_the_finest_grain) {
  const work_grain finest = {1, 1, 1, 1, 1};
  const std::vector<test::golden_case> cases = test::golden_cases(NATJOIN_GOLDEN_DIR);
  for (const test::golden_case& golden : cases) {
    SCOPED_TRACE(golden.name);
    EXPECT_EQ(golden.expected,
              test::with_line_feeds((golden.explaining ? explain_to_string : run_to_string)(
                  golden.input, 4, finest, {})));
  }
  EXPECT_GT(cases.size(), 40u);
}

// The result alone, in each form, over every golden case: the same bytes on
// four threads in the finest grain as on one; the text form is the whole
// output's "result" and nothing else, and a delimited form has one record
// per row of it, after the header record.
TEST(run, the_result_alone_in_every_form_on_many_threads) {
  const work_grain finest = {1, 1, 1, 1, 1};
  const output_form forms[] = {
      {true, table_format::text}, {false, table_format::csv}, {false, table_format::tsv}};
  for (const test::golden_case& golden : test::golden_cases(NATJOIN_GOLDEN_DIR)) {
    if (golden.explaining) continue;
    const std::string whole = test::with_line_feeds(run_to_string(golden.input));
    const std::size_t result = whole.rfind("result(");
    ASSERT_NE(result, std::string::npos) << golden.name;
    const std::string text_result = whole.substr(result);
    // Its lines: the header, the rows and an empty line; without attributes,
    // the header alone.
    const auto lines =
        static_cast<std::size_t>(std::count(text_result.begin(), text_result.end(), '\n'));
    const std::size_t rows = lines < 2 ? 0 : lines - 2;
    for (const output_form& form : forms) {
      SCOPED_TRACE(golden.name + " as " + std::to_string(static_cast<int>(form.format)));
      const std::string one = form_to_string(golden.input, form);
      EXPECT_EQ(one, form_to_string(golden.input, form, 4, finest));
      if (form.format == table_format::text) {
        EXPECT_EQ(text_result, test::with_line_feeds(one));
      } else if (text_result.find_first_of("\r\"") == std::string::npos &&
                 text_result.find(form.format == table_format::tsv ? '\t' : ',') ==
                     std::string::npos) {
        // Nothing to quote: the records are their lines, the header's the
        // names alone.
        EXPECT_EQ(static_cast<std::size_t>(std::count(one.begin(), one.end(), '\n')), rows + 1);
      }
    }
  }
}

}  // namespace
}  // namespace natjoin
