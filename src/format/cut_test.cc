#include "format/cut.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/text_format.h"

namespace natjoin {
namespace {

// The value lengths around every bound of the rule: the word, the longest
// value kept by its start, and twice that.
const std::size_t lengths[] = {0, 1, 7, 8, 4095, 4096, 4097, 8191, 8192};

// A value of `length` bytes that holds no separator and no carriage return,
// and differs from word to word.
std::string value_of(std::size_t length) {
  std::string value;
  for (std::size_t at = 0; at < length; ++at) value += static_cast<char>('a' + at % 23);
  return value;
}

// The bytes after a value, and what ends it there by the rule: a separator,
// a carriage return before a line feed (not part of the value), a carriage
// return before a "," (part of it), or none up to the padding.
struct ending {
  const char* what;
  std::string after;
  std::string kept;  // what of `after` belongs to the value
  bool separated;    // whether a separator ends the value
};
const ending endings[] = {
    {"a comma", ",next\n", "", true},
    {"a line feed", "\nnext\n", "", true},
    {"a carriage return and a line feed", "\r\nnext\n", "", true},
    {"a carriage return before a comma", "\r,next\n", "\r", true},
    {"two carriage returns and a line feed", "\r\r\n", "\r", true},
    {"the end of the input", "", "", false},
};

// The value's bytes followed by `after` and the padding of an input.
std::string padded(const std::string& value, const std::string& after) {
  return value + after + std::string(input_padding, '\0');
}

// Cut with the limit the reader gives (the rest of the row: the value and
// what belongs to it), by the rule and by its form for rows, and with the
// limit a value found again gets: the word and the byte readings give the
// value; found again only below the longest cut, and never longer than the
// limit.
TEST(cutting_rule, ends_a_value_at_its_separator_within_the_limit) {
  for (const ending& end : endings) {
    for (const std::size_t length : lengths) {
      SCOPED_TRACE(std::string(end.what) + " after " + std::to_string(length) + " bytes");
      const std::string expected = value_of(length) + end.kept;
      const std::string text = padded(value_of(length), end.after);
      const std::size_t row_limit = expected.size();
      EXPECT_EQ(expected.size(), cut_length(text.data(), row_limit));
      EXPECT_EQ(expected.size(), cut_length<false>(text.data(), row_limit));
      EXPECT_EQ(expected.size(), cut_length_in_row(text.data(), row_limit));
      EXPECT_EQ(expected.size(), cut_length_in_row<false>(text.data(), row_limit));

      const std::size_t again = std::min(expected.size(), longest_cut);
      if (end.separated) {
        EXPECT_EQ(again, cut_value(text.data()).size());
        EXPECT_EQ(again, cut_length<false>(text.data(), longest_cut));
        std::vector<char> copy(cut_copy_room(longest_cut), '#');
        ASSERT_EQ(again, cut_copy(text.data(), copy.data()));
        EXPECT_EQ(expected.substr(0, again), std::string(copy.data(), again));
        EXPECT_EQ(found_again(expected.size()), expected.size() < longest_cut);
      }
    }
  }
}

// A value one byte shorter than the longest cut, before a carriage return
// and a line feed: its separator lies one byte past the limit's last
// position a word at a time, and finding the value again must still leave
// the carriage return out (a copy once kept it).
TEST(cutting_rule, a_carriage_return_at_the_longest_cut_is_left_out) {
  const std::string value = value_of(longest_cut - 1);
  const std::string text = padded(value, "\r\n");
  EXPECT_EQ(value, cut_value(text.data()));
  std::vector<char> copy(cut_copy_room(longest_cut));
  ASSERT_EQ(value.size(), cut_copy(text.data(), copy.data()));
  EXPECT_EQ(value, std::string(copy.data(), value.size()));
}

// A limit shorter than the value: the value is cut at the limit, unless a
// carriage return and a line feed straddle it, which end the value before
// the carriage return.
TEST(cutting_rule, a_limit_cuts_a_longer_value) {
  const struct {
    const char* text;
    std::size_t limit;
    std::size_t length;
  } cases[] = {
      {"abcdefghij,", 4, 4},
      {"abcdefghij,", 0, 0},
      {"abc\r\n", 3, 3},
      {"abc\r\n", 4, 3},
      {"abc\r\n", 2, 2},
      {"abcdefg\r\n", 8, 7},
      {"abcdefgh\r\n", 8, 8},
      {"abcdefgh\r\n", 9, 8},
      {"\r\n", 0, 0},
      {"\r\n", 1, 0},
      {"abcdefghijklmnopq,", 9, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " limited to " + std::to_string(c.limit));
    const std::string text = padded(c.text, "");
    EXPECT_EQ(c.length, cut_length(text.data(), c.limit));
    EXPECT_EQ(c.length, cut_length<false>(text.data(), c.limit));
  }
}

}  // namespace
}  // namespace natjoin
