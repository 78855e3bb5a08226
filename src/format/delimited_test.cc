#include "format/delimited.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "format/output_buffer.h"

namespace natjoin {
namespace {

std::string record_of(const std::vector<std::string_view>& fields, table_format format) {
  growing_buffer out;
  write_record(out, format, fields.size(), [&](std::size_t place) { return fields[place]; });
  return std::string(out.view());
}

// Each record as Python's csv.writer(lineterminator="\n") writes it, with
// "," and with a tab as the delimiter.
TEST(delimited, records_quoted_as_csv_writer_quotes_them) {
  const struct {
    std::vector<std::string_view> fields;
    table_format format;
    std::string expected;
  } cases[] = {
      {{"a", "b c", "1"}, table_format::csv, "a,b c,1\n"},
      {{"a", "", "c"}, table_format::csv, "a,,c\n"},
      {{"", ""}, table_format::csv, ",\n"},
      // An empty field alone would be an empty line, read back as no field.
      {{""}, table_format::csv, "\"\"\n"},
      {{"x"}, table_format::csv, "x\n"},
      {{}, table_format::csv, "\n"},
      {{"say \"hi\"", "\""}, table_format::csv, "\"say \"\"hi\"\"\",\"\"\"\"\n"},
      {{"a\rb", "\r"}, table_format::csv, "\"a\rb\",\"\r\"\n"},
      {{"a\nb"}, table_format::csv, "\"a\nb\"\n"},
      {{"1,5", "x"}, table_format::csv, "\"1,5\",x\n"},
      {{"a\tb", "x"}, table_format::csv, "a\tb,x\n"},
      {{"a\tb", "1,5"}, table_format::tsv, "\"a\tb\"\t1,5\n"},
      {{"", "\"q"}, table_format::tsv, "\t\"\"\"q\"\n"},
      {{""}, table_format::tsv, "\"\"\n"},
      // Any other byte is a byte of the field.
      {{std::string_view("a\0b", 3), " "}, table_format::csv, std::string("a\0b, \n", 6)},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(record_of(each.fields, each.format), each.expected) << each.expected;
  }
}

}  // namespace
}  // namespace natjoin
