#include "text_column.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

}  // namespace
}  // namespace natjoin
