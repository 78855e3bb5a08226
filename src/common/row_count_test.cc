#include "common/row_count.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace natjoin {
namespace {

constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

// Both edges of 2^64 - 1: the last count that fits and the first that does
// not, which must be reported rather than wrapped round.
TEST(row_count, counts_stop_at_the_largest_number_of_rows) {
  EXPECT_EQ(add_rows(most - 1, 1), most);
  EXPECT_EQ(add_rows(0, most), most);
  EXPECT_THROW(add_rows(most, 1), result_too_large);
  EXPECT_THROW(add_rows(most / 2 + 1, most / 2 + 1), result_too_large);

  EXPECT_EQ(multiply_rows(0, most), 0u);
  EXPECT_EQ(multiply_rows(most, 1), most);
  EXPECT_EQ(multiply_rows(std::uint64_t{1} << 32, (std::uint64_t{1} << 32) - 1),
            most - (std::uint64_t{1} << 32) + 1);
  EXPECT_THROW(multiply_rows(std::uint64_t{1} << 32, std::uint64_t{1} << 32), result_too_large);
  EXPECT_THROW(multiply_rows(3, most / 3 + 1), result_too_large);
}

TEST(row_count, the_message_names_the_largest_count) {
  EXPECT_STREQ(result_too_large().what(), "the result has more than 18446744073709551615 rows");
}

}  // namespace
}  // namespace natjoin
