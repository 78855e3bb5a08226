#include "spill/budget.h"

#include <bit>
#include <limits>
#include <utility>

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

// How many attributes the headers of `source` hold, at most: one for each
// ", " and each "(" in it (a header holds one "(" and a ", " between each
// two items; any others only make the bound larger).
std::uint64_t most_attributes(std::string_view source) {
  std::uint64_t items = 0;
  for (std::size_t at = 0; at < source.size(); ++at) {
    if (source[at] == '(' || (source[at] == ',' && at + 1 < source.size() && source[at + 1] == ' '))
      ++items;
  }
  return items;
}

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

bool parse_size(std::string_view text, std::uint64_t& bytes) {
  std::uint64_t scale = 1;
  if (!text.empty()) {
    const std::string_view units = "KMGT";
    const char last = text.back();
    const std::size_t unit = units.find(static_cast<char>(last & ~0x20));
    if (last >= 'A' && unit != std::string_view::npos) {
      scale = std::uint64_t{1} << (10 * (unit + 1));
      text.remove_suffix(1);
    }
  }
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t number = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return false;
    const auto value = static_cast<std::uint64_t>(digit - '0');
    if (number > (std::numeric_limits<std::uint64_t>::max() - value) / 10) return false;
    number = number * 10 + value;
  }
  if (number > std::numeric_limits<std::uint64_t>::max() / scale) return false;
  bytes = number * scale;
  return true;
}

spill_space::spill_space(memory_budget budget, std::string_view source)
    : budget_(std::move(budget)),
      fixed_limit_(budget_.bytes > fixed_bytes ? budget_.bytes - fixed_bytes : 0,
                   fixed_memory_too_large, this),
      source_(source) {
  // Reference 0 among the kept values is the empty text.
  kept_.emplace_back();
}

spill_space::~spill_space() = default;

std::uint64_t spill_space::kept_bytes() const {
  return kept_.capacity() * sizeof(std::string_view) +
         kept_index_.capacity() * sizeof(std::uint32_t);
}

std::size_t spill_space::index_slots(std::size_t entries) {
  std::size_t slots = 64;
  while (entries * 2 >= slots) slots *= 2;
  return slots;
}

std::uint64_t spill_space::kept_table_bytes(std::size_t entries) {
  return std::bit_ceil(std::max<std::size_t>(entries, 1)) * sizeof(std::string_view) +
         index_slots(entries) * sizeof(std::uint32_t);
}

std::uint64_t spill_space::budget_for_kept() const {
  // Every value the source may keep and the empty text (or, without a
  // source, those kept and the one being kept): four times their table, as
  // keep_ref allows it a quarter, and room besides it for the fixed buffers
  // and a mebibyte to work in, as working_bytes wants.
  const std::size_t entries = std::max(kept_.size(), most_kept_values(source_)) + 1;
  const std::uint64_t table = kept_table_bytes(entries);
  return std::max(
      {least_budget, (table + sizeof(std::string_view)) * 4, fixed_bytes + table + mebibyte});
}

std::uint64_t spill_space::budget_for_fixed(std::uint64_t needed) const {
  // What was held when the limit was passed, or, from the input, what every
  // attribute it can hold would take; room besides for the fixed buffers, a
  // join on disk's least working memory and the values kept whole.
  const std::uint64_t attributes = most_attributes(source_) * fixed_bytes_per_attribute;
  return std::max(fixed_bytes + needed + mebibyte,
                  std::max(attributes + 2 * mebibyte, budget_for_kept()) + fixed_bytes);
}

std::uint64_t spill_space::working_bytes() const {
  const std::uint64_t taken = fixed_bytes + kept_bytes();
  if (budget_.bytes <= taken + mebibyte / 4) {
    throw budget_too_small(budget_.bytes, std::max(taken + mebibyte, budget_for_kept()));
  }
  return budget_.bytes - taken;
}

value_ref spill_space::keep_ref(std::string_view value) {
  if (value.empty()) return kept_flag;
  // A value kept whole is kept once, however many rows carry it: the same
  // bytes (a value repeated into many rows by a join) get the same number.
  // The index is open addressing on where the value starts, at most half
  // full.
  if (kept_index_.size() < index_slots(kept_.size())) {
    std::vector<std::uint32_t> grown(index_slots(kept_.size()), 0);
    for (std::size_t number = 1; number < kept_.size(); ++number) {
      std::size_t slot = kept_slot(kept_[number].data(), grown.size());
      while (grown[slot] != 0) slot = (slot + 1) & (grown.size() - 1);
      grown[slot] = static_cast<std::uint32_t>(number);
    }
    kept_index_.swap(grown);
  }
  std::size_t slot = kept_slot(value.data(), kept_index_.size());
  for (; kept_index_[slot] != 0; slot = (slot + 1) & (kept_index_.size() - 1)) {
    const std::string_view known = kept_[kept_index_[slot]];
    if (known.data() == value.data() && known.size() == value.size()) {
      return kept_flag | kept_index_[slot];
    }
  }
  // Values kept whole are few (4 KiB of input or more each), but they stay in
  // memory: when they would take a quarter of the budget it cannot be kept.
  if (kept_.size() >= std::numeric_limits<std::uint32_t>::max() ||
      (kept_bytes() + sizeof(std::string_view)) * 4 > budget_.bytes) {
    throw budget_too_small(budget_.bytes, budget_for_kept());
  }
  kept_index_[slot] = static_cast<std::uint32_t>(kept_.size());
  // Doubled here rather than left to the library, so that budget_for_kept
  // knows the table's sizes on every host.
  if (kept_.size() == kept_.capacity()) kept_.reserve(std::bit_ceil(kept_.size() + 1));
  kept_.push_back(value);
  return kept_flag | (kept_.size() - 1);
}

std::size_t spill_space::kept_slot(const char* start, std::size_t slots) {
  std::uint64_t word = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(start));
  word *= 0x9e3779b97f4a7c15ULL;
  return static_cast<std::size_t>(word >> 32) & (slots - 1);
}

std::unique_ptr<spill_file> spill_space::new_file() {
  if (!directory_) directory_ = std::make_unique<temp_directory>(budget_.temp_parent);
  std::string path;
  const int descriptor = directory_->create_file(path);
  return std::make_unique<spill_file>(*this, descriptor, std::move(path));
}

}  // namespace natjoin
