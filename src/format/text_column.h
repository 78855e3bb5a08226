// A column of texts: one value per row, each value a slice of bytes that the
// column keeps alive. Copies share both the bytes and the array of slices; the
// array is copied only when a shared column is appended to, so copying a
// whole record costs a few pointers, never a pass over its values.
//
// A value cut from a row line takes 4 bytes: its offset from the column's
// base. Its end is found again when it is read, by the rule that cut it
// (format/cut.h). Any other value (one at the very end of an input without a
// final line feed, one of longest_cut bytes or more, one far from the base,
// an empty text made up for a missing value) is kept whole in a side table
// instead.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "format/cut.h"
#include "os/large_allocator.h"

namespace natjoin {

class text_column {
 public:
  text_column() = default;
  // Every value appended later must point into bytes that `storage` owns (or
  // that outlive the column), or be empty.
  explicit text_column(std::shared_ptr<const void> storage) : storage_(std::move(storage)) {}

  std::size_t size() const { return values_ ? values_->offsets.size() : 0; }
  bool empty() const { return size() == 0; }
  std::string_view operator[](std::size_t row) const {
    const std::uint32_t offset = values_->offsets[row];
    if (offset == whole_marker) return whole_value(row);
    return cut_value(values_->base + offset);
  }
  // The value of `row`, or the empty text for a row past the column's end.
  std::string_view value_or_empty(std::size_t row) const {
    return row < size() ? (*this)[row] : std::string_view();
  }

  // Appends a value that the cutting rule cut from a row line, ended by a
  // separator: the bytes after it, up to that separator and input_padding
  // bytes further, are part of the same storage. It is kept by its start
  // when the rule finds it again from there (found_again), whole otherwise.
  void push_back_cut(std::string_view value) {
    slices& values = own_values();
    if (values.base == nullptr) values.base = value.data();
    const auto start = reinterpret_cast<std::uintptr_t>(value.data());
    const auto base = reinterpret_cast<std::uintptr_t>(values.base);
    if (start >= base && start - base < whole_marker && found_again(value.size())) {
      assert(cut_value(value.data()) == value);
      const auto offset = start - base;
      values.offsets.push_back(static_cast<std::uint32_t>(offset));
    } else {
      push_whole(values, value);
    }
  }
  // Appends any value.
  void push_back(std::string_view value) { push_whole(own_values(), value); }
  // Appends the value of `row` in `source`, whose bytes this column keeps
  // alive as well.
  void push_back_from(const text_column& source, std::size_t row) {
    slices& values = own_values();
    const slices& from = *source.values_;
    if (values.base == nullptr) values.base = from.base;
    const std::uint32_t offset = from.offsets[row];
    if (from.base == values.base && offset != whole_marker) {
      values.offsets.push_back(offset);
    } else {
      push_whole(values, source[row]);
    }
  }
  void reserve(std::size_t rows) { own_values().offsets.reserve(rows); }

  // Filling a column from many threads at once. start_gather makes it `rows`
  // values long, every value to be taken from `source`, whose bytes it keeps
  // alive; gather sets one value, from any thread, each row by one thread
  // only. A value that source keeps whole is added to `whole` instead, which
  // the caller hands to finish_gather with every task's list in row order.
  using whole_values = std::vector<std::pair<std::size_t, std::string_view>>;
  void start_gather(const text_column& source, std::size_t rows) {
    values_ = std::make_shared<slices>();
    values_->base = source.values_ ? source.values_->base : nullptr;
    values_->offsets.resize(rows);
    storage_ = source.storage_;
  }
  void gather(std::size_t row, const text_column& source, std::size_t source_row,
              whole_values& whole) {
    const std::uint32_t offset = source.values_->offsets[source_row];
    values_->offsets[row] = offset;
    if (offset == whole_marker) whole.emplace_back(row, source.whole_value(source_row));
  }
  void finish_gather(const whole_values& whole) {
    values_->whole.insert(values_->whole.end(), whole.begin(), whole.end());
  }

  // Writes the value of `row` to `out` (a growing_buffer). A value cut from
  // a row line is copied eight bytes at a time as its end is looked for, in
  // one pass.
  template <typename buffer_type>
  void write_value(std::size_t row, buffer_type& out) const {
    const std::uint32_t offset = values_->offsets[row];
    if (offset == whole_marker) return out.append(whole_value(row));
    const char* const start = values_->base + offset;
    out.append_with(cut_copy_room(longest_cut), [start](char* to) { return cut_copy(start, to); });
  }

  // Hints for the processor, which change nothing: fetch the slot of `row`,
  // or (once that slot is near) the first bytes of its value.
  void prefetch_slot(std::size_t row) const { __builtin_prefetch(values_->offsets.data() + row); }
  void prefetch_value(std::size_t row) const {
    const std::uint32_t offset = values_->offsets[row];
    if (offset != whole_marker) __builtin_prefetch(values_->base + offset);
  }

  // Where the value of `row` starts when it was cut from a row line (its
  // end is found again by the cutting rule), or null when it is kept whole.
  const char* cut_start(std::size_t row) const {
    const std::uint32_t offset = values_->offsets[row];
    return offset == whole_marker ? nullptr : values_->base + offset;
  }

  // The bytes the column's own arrays take (not the values they point to).
  std::size_t memory_bytes() const {
    if (!values_) return 0;
    return values_->offsets.capacity() * sizeof(std::uint32_t) +
           values_->whole.capacity() * sizeof(whole_values::value_type);
  }

  const std::shared_ptr<const void>& storage() const { return storage_; }
  // Makes the column keep `storage` alive as well as what it kept before, so
  // that values from a second source can be appended.
  void share_storage(const std::shared_ptr<const void>& storage);

 private:
  static constexpr std::uint32_t whole_marker = 0xffffffffu;
  struct slices {
    const char* base = nullptr;
    std::vector<std::uint32_t, large_allocator<std::uint32_t>> offsets;
    // Values kept whole, by row, in ascending row order.
    whole_values whole;
  };

  std::string_view whole_value(std::size_t row) const;
  static void push_whole(slices& values, std::string_view value);

  // The slices, made unique to this column before they change.
  slices& own_values() {
    if (!values_ || values_.use_count() > 1) unshare();
    return *values_;
  }
  void unshare();

  std::shared_ptr<slices> values_;
  std::shared_ptr<const void> storage_;
};

}  // namespace natjoin
