// Whether the rows of a relation seem written in the order its header lists
// the attributes, while the format reads them in name order: the most likely
// mistake of all, since Staff(surname char, id int) with the row Ann,7 reads
// without a fault (id 'Ann', surname '7') and joins on nothing.
//
// The rows cannot say which order their writer meant, but a type text that
// says a number can: a value that is not a number is far more often under
// such a type in one order than in the other. The rule (docs/format.md,
// "Mistakes that --check lists"):
//
// - Only a header out of name order, naming no attribute twice (the caller
//   tells, as the reader found), is watched,
//   and only at the places (a value's position in its row) where one order
//   gives a type that says a number and the other does not: elsewhere both
//   orders read a value under the same kind of type.
// - The first watched_rows rows are looked at. A row is telling when one of
//   those places holds a value that is not empty; it fails an order when,
//   read in that order, such a value stands under a type that says a number
//   and is not a number.
// - The rows seem written in the header's order when at least one row is
//   telling, more than half of the telling rows fail name order, and at most
//   one in twenty fails the header's order.
//
// Empty values are never counted against a type: a column of a number type
// whose values are all empty tells nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "os/memory_ledger.h"

namespace natjoin {

// Whether a type text says a number: int, integer, bigint, number, numeric,
// decimal, float, double or real, in any case, alone or followed by a size
// in parentheses of digits (and blanks or ","), as "decimal(10)"; blanks
// around it are allowed.
bool type_says_number(std::string_view type);

// Whether a value is a number: an optional sign, digits with at most one
// "." (at least one digit) and an optional exponent ("e" or "E", an optional
// sign, digits); or nan, inf or infinity in any case, with an optional
// sign. Blanks around it are allowed.
bool is_number(std::string_view value);

class row_order_watch {
 public:
  // The rows looked at, from the first of the relation; the rest cost
  // nothing.
  static constexpr std::uint64_t watched_rows = 1024;

  // Starts on the header of a relation that names no attribute twice,
  // ending any watch before. Whether its rows are to be looked at is then
  // watching(): a header in name order costs one look at its items, and
  // nothing is kept.
  void start(std::string_view header);
  // Ends the watch without a verdict.
  void stop();

  // Whether the next row, of a relation of `width` columns, is to be shown
  // to row().
  bool watching(std::size_t width) const { return rows_left_ != 0 && width == width_; }

  // Looks at one row line, without its line end, cut into values by the
  // reader's rule.
  void row(std::string_view line);

  // Whether the rows looked at seem written in the header's order (the rule
  // above). False once stopped, or for a header that was not watched.
  bool rows_in_header_order() const;

  // The first names_kept attribute names in the header's order and in name
  // order, views into the header, and the number of attributes.
  static constexpr std::size_t names_kept = 10;
  const std::vector<std::string_view, charged_allocator<std::string_view>>& header_order() const {
    return header_order_;
  }
  const std::vector<std::string_view, charged_allocator<std::string_view>>& name_order() const {
    return name_order_;
  }
  std::size_t width() const { return width_; }

 private:
  // A place where exactly one order reads a value under a type that says a
  // number.
  struct place {
    std::size_t position;
    bool number_in_name_order;
  };
  std::vector<place, charged_allocator<place>> places_;
  std::vector<std::string_view, charged_allocator<std::string_view>> header_order_;
  std::vector<std::string_view, charged_allocator<std::string_view>> name_order_;
  std::size_t width_ = 0;
  std::uint64_t rows_left_ = 0;
  std::uint64_t telling_ = 0;
  std::uint64_t failing_name_order_ = 0;
  std::uint64_t failing_header_order_ = 0;
};

}  // namespace natjoin
