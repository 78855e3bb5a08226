// Counts of result rows, the one place where they are added and multiplied.
// A count past 2^64 - 1 is a result no run can write or count: it is
// reported as result_too_large, never wrapped round.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace natjoin {

class result_too_large : public std::overflow_error {
 public:
  result_too_large() : std::overflow_error("the result has more than 18446744073709551615 rows") {}
};

// total + more, or result_too_large.
inline std::uint64_t add_rows(std::uint64_t total, std::uint64_t more) {
  if (more > std::numeric_limits<std::uint64_t>::max() - total) throw result_too_large();
  return total + more;
}

// left * right, the rows of a product, or result_too_large.
inline std::uint64_t multiply_rows(std::uint64_t left, std::uint64_t right) {
  if (left != 0 && right > std::numeric_limits<std::uint64_t>::max() / left) {
    throw result_too_large();
  }
  return left * right;
}

}  // namespace natjoin
