#include "spill/kept_values.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "format/text_format.h"

namespace natjoin {

namespace {

// How many values of `source` may be kept whole, at most: every run of
// longest_cut bytes or more without a "," or a line feed (a value that long
// is one such run; a name or a type counted among them only makes the bound
// larger), and the values of a last line without a line feed.
std::size_t most_kept_values(std::string_view source) {
  std::size_t values = 0;
  std::size_t run = 0;
  for (const char byte : source) {
    if (byte == value_separator || byte == line_feed) {
      values += run >= longest_cut ? 1 : 0;
      run = 0;
    } else {
      ++run;
    }
  }
  values += run >= longest_cut ? 1 : 0;
  if (!source.empty() && source.back() != line_feed) {
    const std::size_t line = source.rfind(line_feed);
    const std::string_view last = source.substr(line == source.npos ? 0 : line + 1);
    values += static_cast<std::size_t>(std::count(last.begin(), last.end(), value_separator)) + 1;
  }
  return values;
}

}  // namespace

kept_values::kept_values(std::uint64_t limit, std::string_view source, whole_values wholes)
    : limit_(limit), source_(source), wholes_(wholes) {
  // Reference 0 among the kept values is the empty text.
  kept_.emplace_back();
}

std::uint64_t kept_values::bytes() const {
  return kept_.capacity() * sizeof(std::string_view) + index_.capacity() * sizeof(std::uint32_t);
}

std::uint64_t kept_values::most_bytes() const {
  return table_bytes(std::max(kept_.size(), most_kept_values(source_)) + 1);
}

std::size_t kept_values::index_slots(std::size_t entries) {
  std::size_t slots = 64;
  while (entries * 2 >= slots) slots *= 2;
  return slots;
}

std::uint64_t kept_values::table_bytes(std::size_t entries) {
  return std::bit_ceil(std::max<std::size_t>(entries, 1)) * sizeof(std::string_view) +
         index_slots(entries) * sizeof(std::uint32_t);
}

std::optional<value_ref> kept_values::placed_ref(std::string_view value) {
  const auto address = static_cast<value_ref>(reinterpret_cast<std::uintptr_t>(value.data()));
  if (value.size() > longest_placed || address >> placed_address_bits != 0) return std::nullopt;
  return placed_flag | value_ref{value.size()} << placed_address_bits | address;
}

std::optional<value_ref> kept_values::keep(std::string_view value) {
  if (value.empty()) return kept_flag;
  if (wholes_ == whole_values::placed) {
    if (const std::optional<value_ref> placed = placed_ref(value)) return placed;
  }
  // A value kept whole is kept once, however many rows carry it: the same
  // bytes (a value repeated into many rows by a join) get the same number.
  // The index is open addressing on where the value starts, at most half
  // full.
  if (index_.size() < index_slots(kept_.size())) {
    std::vector<std::uint32_t> grown(index_slots(kept_.size()), 0);
    for (std::size_t number = 1; number < kept_.size(); ++number) {
      std::size_t slot = slot_of(kept_[number].data(), grown.size());
      while (grown[slot] != 0) slot = (slot + 1) & (grown.size() - 1);
      grown[slot] = static_cast<std::uint32_t>(number);
    }
    index_.swap(grown);
  }
  std::size_t slot = slot_of(value.data(), index_.size());
  for (; index_[slot] != 0; slot = (slot + 1) & (index_.size() - 1)) {
    const std::string_view known = kept_[index_[slot]];
    if (known.data() == value.data() && known.size() == value.size()) {
      return kept_flag | index_[slot];
    }
  }
  // Values kept whole are few (4 KiB of input or more each), but they stay in
  // memory: one that would take the store past its limit is not kept.
  if (kept_.size() >= std::numeric_limits<std::uint32_t>::max() || bytes() + entry_bytes > limit_) {
    return std::nullopt;
  }
  index_[slot] = static_cast<std::uint32_t>(kept_.size());
  // Doubled here rather than left to the library, so that most_bytes knows
  // the table's sizes on every host.
  if (kept_.size() == kept_.capacity()) kept_.reserve(std::bit_ceil(kept_.size() + 1));
  kept_.push_back(value);
  return kept_flag | (kept_.size() - 1);
}

std::size_t kept_values::slot_of(const char* start, std::size_t slots) {
  std::uint64_t word = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(start));
  word *= 0x9e3779b97f4a7c15ULL;
  return static_cast<std::size_t>(word >> 32) & (slots - 1);
}

}  // namespace natjoin
