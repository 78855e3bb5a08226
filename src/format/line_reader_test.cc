#include "format/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace natjoin {
namespace {

// Every line the reader yields, then "EOF" once it refuses to read; a second
// read after the end must refuse too and leave the line alone.
std::vector<std::string> lines_of(std::string_view bytes) {
  line_reader in(input_bytes::unpadded(bytes));
  std::vector<std::string> lines;
  std::string_view line;
  while (in.read(line)) lines.emplace_back(line);
  lines.emplace_back("EOF");
  line = "kept";
  EXPECT_FALSE(in.read(line));
  EXPECT_EQ("kept", line);
  EXPECT_TRUE(in.at_end());
  return lines;
}

using lines = std::vector<std::string>;

TEST(line_reader, reads_like_a_text_stream) {
  const struct {
    std::string_view input;
    lines expected;
  } cases[] = {
      {"", {"", "EOF"}},
      {"a", {"a", "EOF"}},
      {"a\n", {"a", "", "EOF"}},
      {"a\nb", {"a", "b", "EOF"}},
      {"a\n\nb\n", {"a", "", "b", "", "EOF"}},
      {"\n", {"", "", "EOF"}},
      // A carriage return that ends a line is dropped, also on a last line
      // without a line feed; one inside a line is kept.
      {"a\r\nb\r\n", {"a", "b", "", "EOF"}},
      {"a\r\n\r\nb\r", {"a", "", "b", "EOF"}},
      {"a\rb\n", {"a\rb", "", "EOF"}},
      {"a\r\r\n", {"a\r", "", "EOF"}},
      {"\r", {"", "EOF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(c.expected, lines_of(c.input));
  }
}

TEST(line_reader, at_end_only_after_the_read_that_reaches_it) {
  line_reader in(input_bytes::unpadded("a\n"));
  std::string_view line;
  EXPECT_FALSE(in.at_end());
  ASSERT_TRUE(in.read(line));
  EXPECT_FALSE(in.at_end());  // a line feed ended the line; the end is not yet seen
  ASSERT_TRUE(in.read(line));
  EXPECT_TRUE(in.at_end());
}

TEST(line_reader, lines_are_views_into_the_input) {
  const std::string input = "ab\ncd";
  line_reader in(input_bytes::unpadded(input));
  std::string_view line;
  ASSERT_TRUE(in.read(line));
  ASSERT_TRUE(in.read(line));
  EXPECT_EQ(input.data() + 3, line.data());
}

}  // namespace
}  // namespace natjoin
