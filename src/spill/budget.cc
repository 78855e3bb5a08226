#include "spill/budget.h"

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
[[noreturn]] void fixed_memory_too_large(std::uint64_t limit, std::uint64_t needed) {
  throw budget_too_small(limit + fixed_bytes, fixed_bytes + needed + mebibyte);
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

spill_space::spill_space(memory_budget budget)
    : budget_(std::move(budget)),
      fixed_limit_(budget_.bytes > fixed_bytes ? budget_.bytes - fixed_bytes : 0,
                   fixed_memory_too_large) {
  // Reference 0 among the kept values is the empty text.
  kept_.emplace_back();
}

spill_space::~spill_space() = default;

std::uint64_t spill_space::kept_bytes() const {
  return kept_.capacity() * sizeof(std::string_view) +
         kept_index_.capacity() * sizeof(std::uint32_t);
}

std::uint64_t spill_space::working_bytes() const {
  const std::uint64_t taken = fixed_bytes + kept_bytes();
  if (budget_.bytes <= taken + mebibyte / 4)
    throw budget_too_small(budget_.bytes, taken + mebibyte);
  return budget_.bytes - taken;
}

value_ref spill_space::keep_ref(std::string_view value) {
  if (value.empty()) return kept_flag;
  // A value kept whole is kept once, however many rows carry it: the same
  // bytes (a value repeated into many rows by a join) get the same number.
  // The index is open addressing on where the value starts, at most half
  // full.
  if (kept_.size() * 2 >= kept_index_.size()) {
    std::vector<std::uint32_t> grown(std::max<std::size_t>(64, kept_index_.size() * 2), 0);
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
    throw budget_too_small(budget_.bytes, fixed_bytes + kept_bytes() * 4 * 2);
  }
  kept_index_[slot] = static_cast<std::uint32_t>(kept_.size());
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
