#include "format/text_column.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "format/output_buffer.h"
#include "format/text_format.h"

namespace natjoin {
namespace {

// Values of every length around the packed length's limit come back whole,
// also when copied from one column into another.
TEST(text_column, values_of_any_length_read_back) {
  const std::size_t lengths[] = {0, 1, 65534, 65535, 65536, 1 << 20};
  auto bytes = std::make_shared<std::string>();
  for (std::size_t length : lengths) bytes->append(length, static_cast<char>('a' + length % 26));
  text_column column(bytes);
  std::size_t offset = 0;
  for (std::size_t length : lengths) {
    column.push_back(std::string_view(*bytes).substr(offset, length));
    offset += length;
  }
  text_column copy(bytes);
  for (std::size_t row = 0; row < column.size(); ++row) copy.push_back_from(column, row);
  offset = 0;
  for (std::size_t row = 0; row < std::size(lengths); ++row) {
    SCOPED_TRACE(lengths[row]);
    const std::string_view expected = std::string_view(*bytes).substr(offset, lengths[row]);
    EXPECT_EQ(expected.data(), column[row].data());
    EXPECT_EQ(expected.size(), column[row].size());
    EXPECT_EQ(expected.data(), copy[row].data());
    EXPECT_EQ(expected.size(), copy[row].size());
    offset += lengths[row];
  }
  EXPECT_EQ("", column.value_or_empty(std::size(lengths)));
}

// A copy shares the values until one side is appended to; then they part.
TEST(text_column, copies_part_on_change) {
  const std::string bytes = "xy";
  text_column column;
  column.push_back(std::string_view(bytes).substr(0, 1));
  text_column copy = column;
  copy.push_back(std::string_view(bytes).substr(1, 1));
  column.push_back(std::string_view(bytes).substr(0, 2));
  ASSERT_EQ(2u, copy.size());
  ASSERT_EQ(2u, column.size());
  EXPECT_EQ("y", copy[1]);
  EXPECT_EQ("xy", column[1]);
}

// A cut value read and written the fast way gives the bytes the cutting rule
// gives: up to a "," or a line feed, less a carriage return before the feed.
TEST(text_column, cut_values_write_as_they_read) {
  const std::string text = "a,bc\r\nlonger value than eight bytes\n\r\n,x\r,\n";
  auto bytes = std::make_shared<std::string>(text + std::string(input_padding, '\0'));
  const std::size_t starts[] = {0, 2, 6, 36, 37, 38, 39, 42};
  const char* const expected[] = {"a",   "bc", "longer value than eight bytes", "", "", "",
                                  "x\r", ""};
  text_column column(bytes);
  for (std::size_t start : starts) {
    column.push_back_cut(cut_value(bytes->data() + start));
  }
  growing_buffer written;
  for (std::size_t row = 0; row < column.size(); ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(expected[row], column[row]);
    written.clear();
    column.write_value(row, written);
    EXPECT_EQ(expected[row], written.view());
  }
}

// An input file rewritten in place by another process while it is mapped can
// lose the separator that ended a value: reading and writing that value then
// stop at the longest cut value instead of running on (past the buffer they
// write into, or out of the mapping).
TEST(text_column, a_value_whose_separator_vanished_stays_bounded) {
  auto bytes = std::make_shared<std::string>("v,");
  bytes->append(3 * 4096, '\0');
  text_column column(bytes);
  column.push_back_cut(cut_value(bytes->data()));
  ASSERT_EQ("v", column[0]);
  std::fill(bytes->begin(), bytes->begin() + 2 * 4096, 'w');
  EXPECT_LE(column[0].size(), 4096u);
  growing_buffer written;
  column.write_value(0, written);
  EXPECT_LE(written.view().size(), 4096u);
  EXPECT_EQ(std::string(written.view().size(), 'w'), written.view());
}

// A repeated column stands for any number of rows with one value, cut or
// kept whole, and takes no array per row; appended to, it becomes a column
// of its own with the same values.
TEST(text_column, a_repeated_column_holds_its_value_once) {
  const std::string text = "short,x\n" + std::string(5000, 'w') + "\n";
  auto bytes = std::make_shared<std::string>(text + std::string(input_padding, '\0'));
  text_column source(bytes);
  source.push_back_cut(cut_value(bytes->data()));
  source.push_back_cut(std::string_view(bytes->data() + 8, 5000));
  constexpr std::size_t rows = 1'000'000;
  for (const std::size_t row : {0, 1}) {
    SCOPED_TRACE(row);
    const text_column repeated = text_column::repeated(source, row, rows);
    EXPECT_TRUE(repeated.is_repeated());
    ASSERT_EQ(rows, repeated.size());
    for (const std::size_t at : {std::size_t{0}, rows / 2, rows - 1})
      EXPECT_EQ(source[row], repeated[at]);
    growing_buffer written;
    repeated.write_value(rows - 1, written);
    EXPECT_EQ(source[row], written.view());
    EXPECT_LT(repeated.memory_bytes(), 1024u);
    text_column grown = repeated;
    grown.push_back("");
    EXPECT_FALSE(grown.is_repeated());
    ASSERT_EQ(rows + 1, grown.size());
    EXPECT_EQ(source[row], grown[rows - 1]);
    EXPECT_EQ("", grown[rows]);
    EXPECT_EQ(rows, repeated.size());
  }
}

// A value kept whole and gathered into many rows is held once: the gathered
// column shares the source's table of such values and takes 4 bytes a row.
TEST(text_column, values_kept_whole_are_shared_by_gathered_rows) {
  const std::string text = std::string(4500, 'a') + "\nb\n";
  auto bytes = std::make_shared<std::string>(text + std::string(input_padding, '\0'));
  text_column source(bytes);
  source.push_back_cut(std::string_view(bytes->data(), 4500));
  source.push_back_cut(std::string_view(bytes->data() + 4501, 1));
  constexpr std::size_t rows = 100'000;
  text_column gathered;
  gathered.start_gather(source, rows);
  for (std::size_t row = 0; row < rows; ++row) gathered.gather(row, source, row % 2);
  for (const std::size_t row : {std::size_t{0}, std::size_t{1}, rows - 2, rows - 1}) {
    EXPECT_EQ(source[row % 2], gathered[row]);
  }
  EXPECT_EQ(std::string(4500, 'a'), gathered[rows - 2]);
  EXPECT_LE(gathered.memory_bytes(), rows * sizeof(std::uint32_t) + source.memory_bytes());
  EXPECT_EQ(4500u, gathered.longest());
}

}  // namespace
}  // namespace natjoin
