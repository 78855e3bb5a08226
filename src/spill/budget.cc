#include "spill/budget.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "format/header_cut.h"
#include "format/text_format.h"
#include "spill/spill_file.h"

namespace natjoin {

namespace {

// Bytes a run keeps whatever it joins: the output buffer and the buffers of
// the files it reads and writes at one time.
constexpr std::uint64_t fixed_bytes = output_buffer::default_capacity + mebibyte / 4;

// The structures that cannot go to disk would take more than `limit`, the
// budget less the fixed buffers: the budget needs room for them, the
// buffers and a join on disk's least working memory besides.
[[noreturn]] void fixed_memory_too_large(const void* space, std::uint64_t limit,
                                         std::uint64_t needed) {
  throw budget_too_small(limit + fixed_bytes,
                         static_cast<const spill_space*>(space)->budget_for_fixed(needed));
}

// What one attribute can hold of memory that cannot go to disk, at most: the
// nodes of its record's two maps and its column's slice, in the relation
// being read, the running result and the result of their join at once.
constexpr std::uint64_t fixed_bytes_per_attribute = 384;

// How many attributes the headers of `source`, an input in the text format,
// hold at most: a header is the third line or a line after an empty one
// (a line of a carriage return is empty too), cut into its items by the
// reader's rule. Lines that are not headers only make the bound larger.
std::uint64_t most_attributes(std::string_view source) {
  std::uint64_t items = 0;
  std::uint64_t line = 0;
  bool after_empty = false;
  while (!source.empty()) {
    const std::size_t end = std::min(source.find(line_feed), source.size());
    std::string_view text = source.substr(0, end);
    if (text.ends_with(carriage_return)) text.remove_suffix(1);
    if (line <= 2 || after_empty) {
      header_items cut(text);
      header_item item;
      while (cut.next(item)) ++items;
    }
    after_empty = text.empty();
    ++line;
    source.remove_prefix(std::min(end + 1, source.size()));
  }
  return items;
}

// The values kept whole may take one in this many bytes of the budget.
constexpr std::uint64_t kept_shares = 4;

}  // namespace

budget_too_small::budget_too_small(std::uint64_t budget_bytes, std::uint64_t needed_bytes)
    : std::runtime_error("--memory-limit " + size_text(budget_bytes) +
                         " is too small for this input (it needs at least " +
                         size_text((needed_bytes + mebibyte - 1) / mebibyte * mebibyte) + ")"),
      budget(budget_bytes),
      needed(needed_bytes) {}

std::string size_text(std::uint64_t bytes) {
  constexpr std::string_view units = "KMGT";
  std::size_t unit = 0;
  while (unit < units.size() && bytes != 0 && bytes % kibibyte == 0) {
    bytes /= kibibyte;
    ++unit;
  }
  std::string text = std::to_string(bytes);
  if (unit > 0) text += units[unit - 1];
  return text;
}

namespace {

// The bytes a unit of a size text stands for, or 0 for no unit of
// parse_size's: the letter alone and with "iB" are powers of 1024, with "B"
// powers of 1000, case aside.
std::uint64_t unit_bytes(std::string_view unit) {
  if (unit.empty()) return 1;
  constexpr std::string_view letters = "KMGT";
  const std::size_t power = letters.find(static_cast<char>(unit[0] & ~0x20));
  if (power == std::string_view::npos || unit[0] < 'A') return 0;
  const auto lower = [](char byte) { return static_cast<char>(byte | 0x20); };
  std::uint64_t base = 0;
  if (unit.size() == 1) {
    base = kibibyte;
  } else if (unit.size() == 2 && lower(unit[1]) == 'b') {
    base = 1000;
  } else if (unit.size() == 3 && lower(unit[1]) == 'i' && lower(unit[2]) == 'b') {
    base = kibibyte;
  } else {
    return 0;
  }
  std::uint64_t bytes = 1;
  for (std::size_t step = 0; step <= power; ++step) bytes *= base;
  return bytes;
}

}  // namespace

bool parse_size(std::string_view text, std::uint64_t& bytes) {
  const std::size_t number_end = std::min(text.find_first_not_of("0123456789."), text.size());
  const std::uint64_t scale = unit_bytes(text.substr(number_end));
  const std::string_view number_text = text.substr(0, number_end);
  const std::size_t point = number_text.find('.');
  // A fraction needs a unit, a digit on each side of its point, and one point.
  if (point != std::string_view::npos &&
      (scale == 1 || point == 0 || point + 1 == number_text.size() ||
       number_text.find('.', point + 1) != std::string_view::npos)) {
    return false;
  }
  if (scale == 0 || number_text.empty() || number_text.size() > 20) return false;
  // The digits as one number and the power of ten the point divides it by.
  std::uint64_t digits = 0;
  std::uint64_t divisor = 1;
  for (std::size_t at = 0; at < number_text.size(); ++at) {
    if (at == point) continue;
    const auto value = static_cast<std::uint64_t>(number_text[at] - '0');
    if (digits > (std::numeric_limits<std::uint64_t>::max() - value) / 10) return false;
    digits = digits * 10 + value;
    if (point != std::string_view::npos && at > point) divisor *= 10;
  }
  if (digits > std::numeric_limits<std::uint64_t>::max() / scale) return false;
  // A fraction of a byte is dropped: "1.3K" is 1331 bytes.
  bytes = digits * scale / divisor;
  return true;
}

spill_space::spill_space(memory_budget budget, std::string_view source, whole_values wholes)
    : budget_(std::move(budget)),
      fixed_limit_(budget_.bytes > fixed_bytes ? budget_.bytes - fixed_bytes : 0,
                   fixed_memory_too_large, this),
      source_(source),
      kept_(budget_.bytes / kept_shares, source, wholes),
      files_(budget_.temp_parent) {}

spill_space::~spill_space() = default;

std::uint64_t spill_space::budget_for_kept() const {
  // Every value the source may keep and the empty text (or, without a
  // source, those kept and the one being kept): room for their table as
  // keep_ref allows it a quarter, and room besides it for the fixed buffers
  // and a mebibyte to work in, as working_bytes wants.
  return std::max({least_budget, kept_.least_limit() * kept_shares,
                   fixed_bytes + kept_.most_bytes() + mebibyte});
}

std::uint64_t spill_space::budget_for_fixed(std::uint64_t needed) const {
  // What was held when the limit was passed, or, from the input, what every
  // attribute it can hold would take; room besides for the fixed buffers, a
  // join on disk's least working memory and the values kept whole.
  const std::uint64_t attributes =
      (attributes_at_most_ != 0 ? attributes_at_most_ : most_attributes(source_)) *
      fixed_bytes_per_attribute;
  return std::max(fixed_bytes + needed + mebibyte,
                  std::max(attributes + 2 * mebibyte, budget_for_kept()) + fixed_bytes);
}

std::uint64_t spill_space::working_bytes() const {
  const std::uint64_t taken = fixed_bytes + kept_.bytes();
  if (budget_.bytes <= taken + mebibyte / 4) {
    throw budget_too_small(budget_.bytes, std::max(taken + mebibyte, budget_for_kept()));
  }
  return budget_.bytes - taken;
}

std::unique_ptr<spill_file> spill_space::new_file() { return files_.new_file(); }

value_ref spill_space::keep_ref(std::string_view value) {
  note_longest(value.size());
  if (const std::optional<value_ref> ref = kept_.keep(value)) return *ref;
  throw budget_too_small(budget_.bytes, budget_for_kept());
}

}  // namespace natjoin
