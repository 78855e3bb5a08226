/*
 * Tests the two text classifiers directly, and the verdict on row order through the findings a
 * full read produces. listed_for() reads a small relation twice, once listing findings and once
 * counting them, and the cases compare the whole list, so an unexpected extra finding fails a test
 * as well. The remaining tests check how the order finding is worded and combined with findings
 * about the header itself.
 */
#include "format/row_order.h"

#include <gtest/gtest.h>

#include <string>

#include "format/findings.h"
#include "format/mytype.h"
#include "format/relation_text_for_tests.h"

namespace natjoin {
namespace {

TEST(row_order, type_texts_that_say_a_number) {
  for (const char* type : {"int", "integer", "bigint", "number", "numeric", "decimal", "float",
                           "double", "real", "INT", "Integer", "DOUBLE", "decimal(10)",
                           "decimal(10,2)", "numeric( 8 )", "float(24)", " int", "real "}) {
    EXPECT_TRUE(type_says_number(type)) << type;
  }
  // The word must match as a whole, so "int8" and "double precision" are refused although they
  // begin with a listed word. "(10)" has a valid size but no word before it.
  for (const char* type :
       {"", "char", "text", "varchar(10)", "char(10)", "interval", "point", "intx", "int8", "in",
        "decimal(10", "decimal()", "decimal(x)", "decimal(10)x", "double precision", "(10)"}) {
    EXPECT_FALSE(type_says_number(type)) << type;
  }
}

TEST(row_order, values_that_are_numbers) {
  for (const char* value : {"7", "-7", "+7", "007", "1.5", ".5", "5.", "-0.25", "1e10", "1E-5",
                            "2.5e+3", " 7", "7 ", "NaN", "-inf", "Infinity"}) {
    EXPECT_TRUE(is_number(value)) << value;
  }
  // A carriage return is not trimmed as a blank is, so "7\r" is no number, and a blank inside, as
  // in "1 000", ends the digits early.
  for (const char* value : {"", " ", "Ann", "7a", "a7", "1.2.3", ".", "-", "1e", "e5", "1 000",
                            "0x10", "7\r", "infinit"}) {
    EXPECT_FALSE(is_number(value)) << value;
  }
}

// What --check lists for one relation (its header on line 3), checked to
// count as many lines without listing.
std::vector<std::string> listed_for(const std::string& relation) {
  std::vector<std::string> listed;
  // The listing pass has to come first: the counting pass compares its total with what that pass
  // stored. Reading uses up the input, so each pass makes its own reader, record and findings.
  for (const bool listing : {true, false}) {
    line_reader in = test::reader_over("R\n\n" + relation);
    input_findings findings(listing ? findings_kept::listed : findings_kept::counted);
    row_sink into_columns;
    mytype record;
    record.read_command(in);
    record.read_line(in);
    record.read_relation(in, into_columns, findings);
    if (listing) {
      listed = findings.listed();
    } else {
      // Compares entries with lines: several findings on one line share an entry, so they must
      // also count as one line.
      EXPECT_EQ(listed.size(), findings.lines());
    }
  }
  return listed;
}

// Ends each row but not the relation; the caller adds the empty line that does.
std::string rows(const std::string& row, int count) {
  std::string text;
  for (int at = 0; at < count; ++at) text += row + "\n";
  return text;
}

TEST(row_order, rows_written_in_the_header_order_are_found) {
  // One text serves all the listed cases because each of them names its attributes surname and id,
  // in that order.
  const std::string found =
      "3: the rows seem to list their values in the header's order (surname, id); they are "
      "read in name order (id, surname)";
  // In "both orders fail", "Ann" and "x" at position 0 fail name order in both rows, which is more
  // than half, but "Bob" at position 1 fails the header's order in one row of two, far above one
  // in twenty, so nothing is listed. In "the other value empty", position 1 is skipped as empty
  // and the names at position 0 alone decide.
  const struct {
    const char* name;
    std::string relation;
    bool listed;
  } cases[] = {
      {"rows in the header's order", "Staff(surname char, id int)\nAnn,7\n\n", true},
      {"rows in name order", "Staff(surname char, id int)\n7,Ann\n\n", false},
      {"values that fit either way", "Staff(surname char, id int)\n7,8\n9,10\n\n", false},
      {"a header in name order", "Staff(id int, surname char)\nAnn,7\n\n", false},
      {"no type that says a number", "Staff(surname char, id varchar(10))\nAnn,7\n\n", false},
      {"a size in parentheses", "Staff(surname char, id decimal(10))\nAnn,7\n\n", true},
      {"a type in capitals", "Staff(surname char, id INTEGER)\nAnn,7\n\n", true},
      {"a number type whose values are all empty", "Staff(surname char, id int)\n,\n,\n\n", false},
      {"the number type's value empty", "Staff(surname char, id int)\n,Ann\n\n", false},
      {"the other value empty", "Staff(surname char, id int)\nAnn,\nBob,\n\n", true},
      {"both orders fail", "Staff(surname char, id int)\nAnn,7\nx,Bob\n\n", false},
      {"out of order, each place of the same kind of type",
       "Staff(b int, a int, c char)\nAnn,7,x\n\n", false},
      // More than half of the telling rows fail name order, and at most
      // one in twenty the header's: 19 and 1 of 20 rows is found, 18 and 2
      // is not, nor 1 of 2.
      {"one row in twenty in name order",
       "Staff(surname char, id int)\n" + rows("Ann,7", 19) + "8,Bob\n\n", true},
      {"two rows in twenty in name order",
       "Staff(surname char, id int)\n" + rows("Ann,7", 18) + rows("8,Bob", 2) + "\n", false},
      {"half the rows", "Staff(surname char, id int)\nAnn,7\n7,8\n\n", false},
      // Only the first rows are looked at.
      {"rows in the header's order past those looked at",
       "Staff(surname char, id int)\n" + rows("7,Ann", row_order_watch::watched_rows) +
           rows("Ann,7", 2 * row_order_watch::watched_rows) + "\n",
       false},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const std::vector<std::string> listed = listed_for(test_case.relation);
    if (test_case.listed) {
      // The list must hold this finding and no other, so a stray note about a row would show up
      // here.
      EXPECT_EQ(std::vector<std::string>{found}, listed);
    } else {
      EXPECT_EQ(std::vector<std::string>{}, listed);
    }
  }
}

// The names are listed as every finding shows a text, escaped; the finding
// shares its header's line with the others; a header that names an
// attribute twice is not watched.
TEST(row_order, listed_beside_the_header_findings) {
  // The header holds the raw escape byte, while the expected text spells it as a backslash, x, 1
  // and b. The blank after it in the header also ends the hex escape in the C++ literal.
  EXPECT_EQ(std::vector<std::string>{"3: the rows seem to list their values in the header's order "
                                     "(x, a\\x1b); they are read in name order (a\\x1b, x)"},
            listed_for("T(x char, a\x1b int)\nAnn,7\n\n"));
  EXPECT_EQ(std::vector<std::string>{"3: the relation is named 'result', as is the join the output "
                                     "ends with: the output holds two relations of that name; the "
                                     "rows seem to list their values in the header's order (x, "
                                     "a); they are read in name order (a, x)"},
            listed_for("result(x char, a int)\nAnn,7\n\n"));
  // Past the first ten, the names are cut short.
  EXPECT_EQ(std::vector<std::string>{"3: the rows seem to list their values in the header's order "
                                     "(z, a, b, c, d, e, f, g, h, i, ...); they are read in name "
                                     "order (a, b, c, d, e, f, g, h, i, j, ...)"},
            listed_for("T(z char, a int, b c, c c, d c, e c, f c, g c, h c, i c, j c, k c)\n"
                       "Ann,7,x,x,x,x,x,x,x,x,x,x\n\n"));
  // The repeated x leaves two columns, so Ann,7 fills the row exactly and adds no finding about
  // missing values. "Ann" does land under the int type of a, yet no order finding appears.
  EXPECT_EQ(std::vector<std::string>{"3: the attribute 'x' is named twice: it keeps its last type "
                                     "text; the header is read as 'T(a int, x char)'"},
            listed_for("T(x char, a int, x char)\nAnn,7\n\n"));
}

TEST(row_order, a_relation_named_result_is_found) {
  // A header with a single attribute is in name order by itself, so no order finding can join this
  // one.
  EXPECT_EQ(std::vector<std::string>{"3: the relation is named 'result', as is the join the output "
                                     "ends with: the output holds two relations of that name"},
            listed_for("result(a int)\n1\n\n"));
  // The name is matched whole and by case.
  EXPECT_EQ(std::vector<std::string>{}, listed_for("results(a int)\n1\n\n"));
  EXPECT_EQ(std::vector<std::string>{}, listed_for("Result(a int)\n1\n\n"));
}

}  // namespace
}  // namespace natjoin
