/*
 * Judges from a header's type texts and the first row lines whether the rows follow the header's
 * order instead of name order. start() compares the items in both orders and keeps the positions
 * where they disagree on a number type; row() tests the values there and counts the orders they
 * contradict; rows_in_header_order() weighs the counts. Call row() only while watching() holds,
 * because it lowers rows_left_ without testing for zero.
 */
#include "format/row_order.h"

#include <algorithm>
#include <array>

#include "format/cut.h"
#include "format/header_cut.h"
#include "format/text_format.h"

namespace natjoin {

namespace {

constexpr auto npos = std::string_view::npos;

// Once a first non-blank is found, the search from the back finds one too, so the length cannot
// underflow.
std::string_view without_blanks_around(std::string_view text) {
  const std::size_t first = text.find_first_not_of(item_blank);
  if (first == npos) return {};
  return text.substr(first, text.find_last_not_of(item_blank) - first + 1);
}

// Only `text` is folded, so `lower` must already be in lower case. The folding covers A to Z alone
// and does not depend on the locale.
bool equal_in_any_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char byte =
        text[at] >= 'A' && text[at] <= 'Z' ? static_cast<char>(text[at] - 'A' + 'a') : text[at];
    if (byte != lower[at]) return false;
  }
  return true;
}

bool is_digit(char byte) { return byte >= '0' && byte <= '9'; }

// The digits at the front of `text`, taken off it; their count.
std::size_t take_digits(std::string_view& text) {
  std::size_t count = 0;
  while (count < text.size() && is_digit(text[count])) ++count;
  text.remove_prefix(count);
  return count;
}

void take_sign(std::string_view& text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
}

}  // namespace

bool type_says_number(std::string_view type) {
  static constexpr std::array<std::string_view, 9> words = {
      "int", "integer", "bigint", "number", "numeric", "decimal", "float", "double", "real"};
  type = without_blanks_around(type);
  const std::size_t open = type.find(name_end);
  if (open != npos) {
    const std::string_view size = type.substr(open + 1);
    // "decimal()" leaves a size of one byte, "decimal(10)x" does not end in the closing byte, and
    // a size of just blanks and commas has no digit: each is refused.
    if (size.size() < 2 || size.back() != header_end ||
        size.substr(0, size.size() - 1).find_first_not_of("0123456789 ,") != npos ||
        !std::any_of(size.begin(), size.end(), is_digit)) {
      return false;
    }
    type = without_blanks_around(type.substr(0, open));
  }
  return std::any_of(words.begin(), words.end(),
                     [type](std::string_view word) { return equal_in_any_case(type, word); });
}

bool is_number(std::string_view value) {
  value = without_blanks_around(value);
  take_sign(value);
  // The sign is already off, so "-inf" is compared as "inf".
  if (equal_in_any_case(value, "nan") || equal_in_any_case(value, "inf") ||
      equal_in_any_case(value, "infinity")) {
    return true;
  }
  std::size_t digits = take_digits(value);
  if (!value.empty() && value.front() == '.') {
    value.remove_prefix(1);
    digits += take_digits(value);
  }
  // Digits on either side of the point count together: "5." and ".5" have one each, while "." has
  // none.
  if (digits == 0) return false;
  if (!value.empty() && (value.front() == 'e' || value.front() == 'E')) {
    value.remove_prefix(1);
    take_sign(value);
    if (take_digits(value) == 0) return false;
  }
  // Leftovers refuse the value: "1.2.3" stops with ".3" unread and "0x10" with "x10".
  return value.empty();
}

void row_order_watch::start(std::string_view header) {
  // Clearing first means that each early return below leaves rows_left_ at zero, so watching() is
  // false.
  stop();
  // In name order, each name after the one before: nothing to watch.
  {
    header_items cut(header);
    header_item item;
    std::string_view before;
    bool first = true;
    bool in_order = true;
    while (in_order && cut.next(item)) {
      in_order = first || before < item.attribute;
      before = item.attribute;
      first = false;
    }
    if (in_order) return;
  }
  // Each item's name and whether its type says a number, in the header's
  // order and in name order: a name given twice is not watched, so the two
  // orders hold the same names.
  struct named {
    std::string_view name;
    bool number;
  };
  std::vector<named, charged_allocator<named>> in_header_order;
  header_items cut(header);
  header_item item;
  while (cut.next(item)) in_header_order.push_back({item.attribute, type_says_number(item.type)});
  std::vector<named, charged_allocator<named>> in_name_order = in_header_order;
  std::sort(in_name_order.begin(), in_name_order.end(),
            [](const named& left, const named& right) { return left.name < right.name; });
  // Staff(surname char, id int) says number at position 1 in the header's order and at 0 in name
  // order, so both positions are kept. Staff(b int, a int, c char) gives the same flags either way
  // and keeps none.
  for (std::size_t position = 0; position < in_header_order.size(); ++position) {
    if (in_header_order[position].number != in_name_order[position].number) {
      places_.push_back({position, in_name_order[position].number});
    }
  }
  if (places_.empty()) return;
  width_ = in_header_order.size();
  for (std::size_t at = 0; at < std::min(width_, names_kept); ++at) {
    header_order_.push_back(in_header_order[at].name);
    name_order_.push_back(in_name_order[at].name);
  }
  rows_left_ = watched_rows;
}

void row_order_watch::stop() {
  places_.clear();
  header_order_.clear();
  name_order_.clear();
  width_ = 0;
  rows_left_ = 0;
  telling_ = failing_name_order_ = failing_header_order_ = 0;
}

void row_order_watch::row(std::string_view line) {
  --rows_left_;
  bool telling = false;
  bool fails_name_order = false;
  bool fails_header_order = false;
  std::size_t position = 0;
  // The values up to the last watched place, cut as the reader cuts them;
  // those past the line's end are empty.
  for (const place& watched : places_) {
    // places_ is in rising position order, so `position` and `line` carry on from one place to the
    // next and the line is cut just once.
    std::string_view value;
    for (; position <= watched.position; ++position) {
      const std::size_t length = cut_length_in_row<false>(line.data(), line.size());
      value = line.substr(0, length);
      line.remove_prefix(length == line.size() ? length : length + 1);
    }
    if (value.empty()) continue;
    telling = true;
    if (is_number(value)) continue;
    (watched.number_in_name_order ? fails_name_order : fails_header_order) = true;
  }
  if (!telling) return;
  ++telling_;
  if (fails_name_order) ++failing_name_order_;
  if (fails_header_order) ++failing_header_order_;
}

bool row_order_watch::rows_in_header_order() const {
  // Whole-number products avoid rounding. With 20 telling rows, 19 failing name order and 1 the
  // header's, 38 > 20 and 20 <= 20 hold; a second header failure makes it 40 <= 20, which does
  // not.
  return telling_ > 0 && failing_name_order_ * 2 > telling_ &&
         failing_header_order_ * 20 <= telling_;
}

}  // namespace natjoin
