// Reading and writing the relation record: the header's cutting rules, the row
// loop, reads at the end of the input, the command line, clear and copies.
#include "format/mytype.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "format/line_reader.h"
#include "format/relation_text_for_tests.h"

namespace natjoin {
namespace {

using test::read_text;
using test::reader_over;
using test::written;
using test::written_command;

// Reads `count` relations in turn from one input, each into a fresh record,
// and gives their written texts one after another.
std::string read_in_turn(std::string text, int count) {
  line_reader in = reader_over(std::move(text));
  std::string texts;
  for (int relation = 0; relation < count; ++relation) {
    mytype record;
    // The reader keeps its place between calls: a relation's read ends past its empty line, so the
    // next one starts at the next header. Once the input is used up, the fresh record stays empty
    // and adds "(\n".
    record.read_relation(in);
    texts += written(record);
  }
  return texts;
}

// The same, with each relation written as it is read, in one pass; the
// records must also end up as read_relation leaves them.
std::string read_and_written_in_turn(std::string text, int count) {
  line_reader in = reader_over(std::move(text));
  std::string texts;
  for (int relation = 0; relation < count; ++relation) {
    mytype record;
    // The echo goes out while rows are still being read, so it is captured here and then compared
    // with what the finished record writes. A row echoed but not stored, or stored but not echoed,
    // makes the two differ.
    const std::string echoed =
        test::written_by([&](output_buffer& out) { record.read_and_write_relation(in, out); });
    EXPECT_EQ(written(record), echoed);
    texts += echoed;
  }
  return texts;
}

// Gives each attribute as "name:type;" in the container's own order, so a comparison also checks
// the sorting by name.
std::string attributes_of(const mytype& record) {
  std::string text;
  for (const auto& [name, type] : record.attributes)
    text.append(name).append(":").append(type).append(";");
  return text;
}

std::string attribute_names(const mytype& record) {
  std::string text;
  for (const auto& [name, type] : record.attributes) text.append(name).append(";");
  return text;
}

// Has the same form as attribute_names, so comparing the two texts shows whether both containers
// hold the same names in the same order.
std::string column_names(const mytype& record) {
  std::string text;
  for (const auto& [name, column] : record.columns) text.append(name).append(";");
  return text;
}

TEST(mytype_header, cutting_rules) {
  struct header_case {
    const char* header;
    const char* name;
    const char* attributes;  // name:type; in name order
  };
  // The name runs to "(". An item's name runs to the next blank in the whole rest, its type to the
  // next ",", and the character after that "," is skipped unread. In "R(a int,b text)" that
  // character is "b", so the rest " text)" has an empty name and type "text". In "R(a, b int)" the
  // first blank lies past the ",", so the name is "a," and its type takes the whole rest, "b
  // int)". The last item's type stops before its last ")"; without a blank, as in "b)", name and
  // type are both cut from the same text.
  const header_case cases[] = {
      {"R(a varchar(10), b long int)", "R", "a:varchar(10);b:long int;"},
      // The "b" is skipped in the place of the blank.
      {"R(a int,b text)", "R", ":text;a:int;"},
      {"R(a  int, b text)", "R", "a: int;b:text;"},
      {"R (a int)", "R ", "a:int;"},
      {"R(a int, b)", "R", "a:int;b):b;"},
      {"R(a)", "R", "a):a;"},
      {"R(a, b int)", "R", "a,:b int);b:int;"},
      {"R(a decimal(10,2))", "R", ")):);a:decimal(10;"},
      {"R()", "R", "):;"},
      {"R(a int,)", "R", "a:int;"},
      {"R(a int, b text, ", "R", "a:int;b:text;"},
      {"R(", "R", ""},
      {"", "", ""},
      {"R(a x, a y)", "R", "a:y;"},
      // A rest without "," is the last item; nothing after it is read.
      {"R(a int", "R", "a:int;"},
      {"R(a int) x", "R", "a:int;"},
      {"R(a int) x, b y)", "R", "a:int) x;b:y;"},
      {"R(a int,", "R", "a:int;"},
      {"R(a int, b text) ", "R", "a:int;b:text;"},
  };
  for (const header_case& test_case : cases) {
    SCOPED_TRACE(std::string("header \"") + test_case.header + "\"");
    // The first line feed ends the header and the second makes the empty line that ends the
    // relation, so no row takes part.
    const mytype record = read_text(std::string(test_case.header) + "\n\n");
    EXPECT_EQ(record.name, test_case.name);
    EXPECT_EQ(attributes_of(record), test_case.attributes);
    // A repeated attribute must leave one column, not two: "R(a x, a y)" gives "a;" on both sides.
    EXPECT_EQ(column_names(record), attribute_names(record));
    EXPECT_EQ(record.line, "");
  }
}

TEST(mytype_rows, row_loop) {
  struct row_case {
    const char* name;
    const char* input;
    int reads;             // relations read in turn, each into a fresh record
    const char* expected;  // their written texts, one after another
  };
  // Rows are cut to the number of distinct attributes, and values go to the names in sorted order,
  // not header order: under "Staff(surname char, id int)" the row "7,Ann" gives id 7. Surplus
  // values depend on the line end. With two attributes, "1,2,3,4,5" followed by a line feed keeps
  // only 1,2, but at the very end of the input it makes the rows 1,2 then 3,4 then "5,". A
  // relation without attributes is written without the closing empty line, so an expected "(\n" is
  // an empty record, often from a read past the end.
  const row_case cases[] = {
      {"too few values take empty texts", "R(a x, b y, c z)\n1,2\n1\n\n", 1,
       "R(a x, b y, c z)\n1,2,\n1,,\n\n"},
      {"too many values are dropped at a line end", "R(a x, b y)\n1,2,3,4,5\n3,4\n\nS(c z)\n6\n\n",
       2, "R(a x, b y)\n1,2\n3,4\n\nS(c z)\n6\n\n"},
      {"too many values on a last line with its line end", "R(a x, b y)\n1,2,3,4,5\n", 2,
       "R(a x, b y)\n1,2\n\n(\n"},
      {"too many values on a last line without line end make rows", "R(a x, b y)\n1,2,3,4,5", 2,
       "R(a x, b y)\n1,2\n3,4\n5,\n\n(\n"},
      {"a last line of exactly two rows", "R(a x, b y)\n1,2,3,4", 1, "R(a x, b y)\n1,2\n3,4\n\n"},
      {"a blank after a comma is kept", "R(a x, b y)\n1, 2\n 1,2 \n\n", 1,
       "R(a x, b y)\n1, 2\n 1,2 \n\n"},
      {"an empty single value is written as an empty line", "R(a x)\n1,,2", 1,
       "R(a x)\n1\n\n2\n\n"},
      {"header then the empty line gives no rows", "R(a x, b y)\n\nS(c z)\n1\n\n", 2,
       "R(a x, b y)\n\nS(c z)\n1\n\n"},
      {"header at the end without line end", "R(a x)", 1, "R(a x)\n\n"},
      {"no attributes: rows dropped up to the empty line", "R(\n1,2\n3\n\nS(a x)\n5\n\n", 2,
       "R(\nS(a x)\n5\n\n"},
      {"an empty header line swallows the next relation", "\nS(a x)\n5\n\nT(b y)\n6\n\n", 2,
       "(\nT(b y)\n6\n\n"},
      {"no attributes: rows running into the end", "R(\n1,2", 2, "R(\n(\n"},
      {"no attributes: rows up to a last line end", "R(\n1,2\n", 2, "R(\n(\n"},
      {"CR LF line ends", "R(a x, b y)\r\n1,2\r\n\r\nS(c z)\r\n3\r\n\r\n", 2,
       "R(a x, b y)\n1,2\n\nS(c z)\n3\n\n"},
      {"CR ending a last line without line feed", "R(a x)\r\n1\r\n2\r", 1, "R(a x)\n1\n2\n\n"},
      {"a CR inside a line is kept", "R(a x, b y)\n1\r,2\n\n", 1, "R(a x, b y)\n1\r,2\n\n"},
      {"out of order header, the Staff example", "Staff(surname char, id int)\n7,Ann\n9,Bob\n\n", 1,
       "Staff(id int, surname char)\n7,Ann\n9,Bob\n\n"},
      {"a repeated attribute takes one value per row", "R(a x, a y)\n1,2\n\n", 1, "R(a y)\n1\n\n"},
      {"names in ascending unsigned byte order",
       "R(b x, \xc3\xa9 v, a y, B z, ab w)\n1,2,3,4,5\n\n", 1,
       "R(B z, a y, ab w, b x, \xc3\xa9 v)\n1,2,3,4,5\n\n"},
  };
  for (const row_case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_EQ(read_in_turn(test_case.input, test_case.reads), test_case.expected);
    // Both ways of reading get their own copy of the input and must agree on the same expected
    // text, so a change to one row loop has to be made in the other too.
    EXPECT_EQ(read_and_written_in_turn(test_case.input, test_case.reads), test_case.expected);
  }
}

TEST(mytype_rows, read_leaves_line_empty) {
  // The inputs leave the row loop in different ways: a last line cut into several rows, an empty
  // line, and rows dropped for want of attributes, both at the end of the input and before another
  // relation.
  for (const char* input :
       {"R(a x, b y)\n1,2,3,4,5", "R(a x)\n1\n\n", "R(\n1,2", "R(\n1\n\nS(a x)\n"}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(read_text(input).line, "");
  }
}

TEST(mytype_read, reads_in_the_order_of_a_run) {
  line_reader in = reader_over("cmd,x\nignored R(a x)\nS(b y)\n1\n\n");
  mytype record;
  record.read_command(in);
  // Returning the record itself allows calls to be chained. This line looks like a header, yet it
  // must land in line and leave the relation read to start at "S(b y)".
  EXPECT_EQ(&record.read_line(in), &record);
  EXPECT_EQ(record.command_text, "cmd,x");
  EXPECT_EQ(record.line, "ignored R(a x)");
  record.read_relation(in);
  EXPECT_EQ(written(record), "S(b y)\n1\n\n");
  EXPECT_EQ(record.line, "");
}

TEST(mytype_read, reads_at_the_end_change_nothing) {
  line_reader in = reader_over("R(a x)\n1");  // no final line end: the row reaches the end
  mytype record;
  record.read_relation(in);
  // These are set only now because read_relation leaves line empty. They are marks that a read at
  // the end would wipe if it assigned before finding out that there is no input left.
  record.command_text = "cmd";
  record.line = "left";
  record.read_command(in);
  record.read_line(in);
  record.read_relation(in);
  EXPECT_EQ(written(record), "R(a x)\n1\n\n");
  EXPECT_EQ(record.command_text, "cmd");
  EXPECT_EQ(record.line, "left");

  // The used record above shows that old contents survive; a new one shows that nothing is made up
  // when there was nothing to keep.
  mytype fresh;
  fresh.read_relation(in);
  EXPECT_EQ(written(fresh), "(\n");
}

TEST(mytype_read, empty_input_gives_an_empty_record) {
  EXPECT_EQ(written(read_text("")), "(\n");
  EXPECT_EQ(written(mytype()), "(\n");
}

TEST(mytype_write, command) {
  // The command is written unchanged, blanks included, then its line end and one empty line, so
  // even an empty command gives two line feeds.
  const std::pair<const char*, const char*> cases[] = {
      {"", "\n\n"}, {"a,b", "a,b\n\n"}, {" x ", " x \n\n"}};
  for (const auto& [command, expected] : cases) {
    SCOPED_TRACE(command);
    mytype record;
    record.command_text = command;
    EXPECT_EQ(written_command(record), expected);
    EXPECT_EQ(record.command(), command);
  }
}

TEST(mytype_write, comma_counts) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"", 0}, {"abc", 0}, {",", 1}, {",,", 2}, {"a, b,c", 2}};
  // The record is const, so comma must stay callable without changing it; the count comes from the
  // text passed in.
  const mytype record;
  for (const auto& [text, count] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(record.comma(text), count);
  }
}

TEST(mytype_record, clear_empties_all_fields) {
  line_reader in = reader_over("cmd\nsecond\nR(a x, b y)\n1,2\n\nS(c z)\n3\n\n");
  mytype record;
  record.read_command(in);
  record.read_line(in);
  record.read_relation(in);
  // The relation read has just emptied line, so it is filled again to give clear something to
  // empty.
  record.line = "rest";
  EXPECT_EQ(&record.clear(), &record);
  EXPECT_TRUE(record.columns.empty());
  EXPECT_TRUE(record.attributes.empty());
  EXPECT_EQ(record.name, "");
  EXPECT_EQ(record.command_text, "");
  EXPECT_EQ(record.line, "");
  // A column left behind would take a value of every row read next.
  record.read_relation(in);
  EXPECT_EQ(written(record), "S(c z)\n3\n\n");
}

TEST(mytype_record, copies_are_independent) {
  const std::string text = "R(a x, b y)\n1,2\n3,4\n\n";
  mytype original = read_text(text);
  original.command_text = "cmd";
  original.line = "rest";
  // Copy construction and assignment to an existing record are separate operations, so each gets
  // its own copy to check.
  const mytype copy(original);
  mytype assigned;
  assigned = original;
  // Clearing drops the original's hold on the input bytes; the copies keep
  // their own (a dangling view shows under AddressSanitizer).
  original.clear();
  const mytype* const copies[] = {&copy, &assigned};
  for (const mytype* record : copies) {
    EXPECT_EQ(written(*record), text);
    EXPECT_EQ(record->command_text, "cmd");
    EXPECT_EQ(record->line, "rest");
  }
  // Shows that clear really emptied the original; otherwise the copies' checks above would prove
  // nothing about independence.
  EXPECT_EQ(written(original), "(\n");
}

TEST(mytype_record, written_text_reads_back) {
  // These texts are already in written form: names ascending, one blank after each header comma,
  // as many values per row as attributes. An empty value under a single attribute is left out
  // because it cannot come back: it is written as an empty line, which a reader takes for the
  // relation's end.
  const char* texts[] = {
      "R(a varchar(10), b long int)\n1,x\n,\n 2 , y \n\n",
      "Staff(id int, surname char)\n7,Ann\n9,Bob\n\n",
      "R(B z, a w w, ab (y))\n1,2,3\n,,\n\n",
      "R(a x)\n1\n 2\n\n",
      "R(a x, b y)\n\n",
      "R(\n",
      "(\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const std::string once = written(read_text(text));
    EXPECT_EQ(once, text);
    // Reading the written text again must change nothing, so writing settles after one pass.
    EXPECT_EQ(written(read_text(once)), once);
  }
}

}  // namespace
}  // namespace natjoin
