// A column of texts: one value per row, each value a slice of bytes that the
// column keeps alive. Copies share both the bytes and the array of slices; the
// array is copied only when a shared column is appended to, so copying a
// whole record costs a few pointers, never a pass over its values.
//
// A value cut from a row line takes 4 bytes: its offset from the column's
// base. Its end is found again when it is read, by the rule that cut it
// (format/cut.h). Any other value (one at the very end of an input without a
// final line feed, one of longest_cut bytes or more, one far from the base,
// an empty text made up for a missing value) is kept whole, once, in a table
// of such values, and its row holds its number there: rows that carry the
// same value (a join repeating a right row's long values into every row it
// matches) share one entry. Columns gathered from another share its table.
//
// A column may also be repeated: one value standing for every one of its
// rows, with no per-row array at all (a join with an operand of one row).
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "format/cut.h"
#include "format/delimited.h"
#include "os/large_allocator.h"
#include "os/memory_ledger.h"

namespace natjoin {

class text_column {
 public:
  text_column() = default;
  // Every value appended later must point into bytes that `storage` owns (or
  // that outlive the column), or be empty.
  explicit text_column(std::shared_ptr<const void> storage) : storage_(std::move(storage)) {}

  std::size_t size() const {
    if (!values_) return 0;
    return values_->row_mask != 0 ? values_->offsets.size() : values_->repeated_rows;
  }
  bool empty() const { return size() == 0; }
  // Always inlined: the joins call it for every key value.
  [[gnu::always_inline]] std::string_view operator[](std::size_t row) const {
    const std::uint32_t offset = offset_of(row);
    if (offset >= whole_first) return whole_value(offset);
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
    if (start >= base && cut_reaches(start - base) && found_again(value.size())) {
      assert(cut_value(value.data()) == value);
      const auto offset = start - base;
      values.offsets.push_back(static_cast<std::uint32_t>(offset));
      values.longest = std::max(values.longest, value.size());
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
    const std::uint32_t offset = source.offset_of(row);
    if (offset < whole_first ? from.base == values.base : from.whole == values.whole) {
      values.offsets.push_back(offset);
      values.longest = std::max(values.longest, from.longest);
    } else {
      push_whole(values, source[row]);
    }
  }
  void reserve(std::size_t rows) { own_values().offsets.reserve(rows); }
  // Room for `values` values kept whole, made at once rather than doubled.
  void reserve_whole(std::size_t values) {
    slices& own = own_values();
    if (!own.whole) own.whole = std::make_shared<whole_table>(1);
    if (own.whole.use_count() == 1) own.whole->reserve(values + 1);
  }

  // Filling a column from many threads at once. start_gather makes it `rows`
  // values long, every value to be taken from `source`, whose bytes and
  // values kept whole it shares; gather sets one value, from any thread,
  // each row by one thread only.
  void start_gather(const text_column& source, std::size_t rows) {
    values_ = new_slices();
    if (source.values_) {
      values_->base = source.values_->base;
      values_->whole = source.values_->whole;
      values_->longest = source.values_->longest;
    }
    values_->offsets.resize(rows);
    storage_ = source.storage_;
  }
  void gather(std::size_t row, const text_column& source, std::size_t source_row) {
    values_->offsets[row] = source.offset_of(source_row);
  }

  // Filling an empty column with values cut from row lines, from many
  // threads at once: start_cuts makes it `rows` values long, kept by their
  // starts from `base`, the start of the first, and returns their offsets
  // from there, which the threads set, each row by one thread only, for
  // values that push_back_cut would keep by their starts; end_cuts then
  // gives the length of the longest.
  std::uint32_t* start_cuts(const char* base, std::size_t rows) {
    slices& values = own_values();
    assert(values.offsets.empty() && !values.whole);
    values.base = base;
    values.offsets.resize(rows);
    return values.offsets.data();
  }
  void end_cuts(std::size_t longest) { values_->longest = std::max(values_->longest, longest); }
  // Filling an empty column from columns that threads filled, each with a
  // stretch of its rows, all made with start_at the same base. start_join
  // makes it `rows` values long, with room for `wholes` values kept whole
  // (the parts' whole_values together), sharing the bytes `first` keeps
  // alive; join_part then copies one part's values to its rows from
  // `first_row` on, its values kept whole to their numbers from
  // `first_whole` on (the rows and values kept whole of the parts before it),
  // from any thread, each part by one thread only; end_cuts then gives the
  // length of the longest value.
  void start_at(const char* base) {
    slices& values = own_values();
    assert(values.offsets.empty() && !values.whole);
    values.base = base;
  }
  std::size_t whole_values() const {
    return values_ && values_->whole ? values_->whole->size() - 1 : 0;
  }
  void start_join(const text_column& first, std::size_t rows, std::size_t wholes);
  void join_part(const text_column& part, std::size_t first_row, std::size_t first_whole);

  // Whether a value that starts `offset` bytes past the first value of an
  // empty column is kept by its start, when the rule finds it again.
  static constexpr bool cut_reaches(std::size_t offset) { return offset < whole_first; }

  // The column of `rows` rows that all hold the value of `row` in `source`:
  // one value, whatever the number of rows.
  static text_column repeated(const text_column& source, std::size_t row, std::size_t rows) {
    text_column column;
    column.start_gather(source, 1);
    column.gather(0, source, row);
    column.values_->row_mask = 0;
    column.values_->repeated_rows = rows;
    return column;
  }
  // Whether every row holds the same value, kept once.
  bool is_repeated() const { return values_ && values_->row_mask == 0; }

  // No value is longer than this: a bound for the bytes a row takes when it
  // is written.
  std::size_t longest() const { return values_ ? values_->longest : 0; }

  // Writes the value of `row` to `out` (a growing_buffer). A value cut from
  // a row line is copied eight bytes at a time as its end is looked for, in
  // one pass.
  template <typename buffer_type>
  void write_value(std::size_t row, buffer_type& out) const {
    const std::uint32_t offset = offset_of(row);
    if (offset >= whole_first) return out.append(whole_value(offset));
    const char* const start = values_->base + offset;
    out.append_with(cut_copy_room(longest_cut), [start](char* to) { return cut_copy(start, to); });
  }

  // Writes the value of `row` to `out` as one delimited field (delimited.h's
  // write_field, the same bytes). The value is copied (one cut from a row
  // line as write_value copies it) and looked at where it was copied, a word
  // at a time, the bytes special_in reads past it being within the room
  // taken; the rare one that must be quoted is written again.
  template <typename buffer_type>
  void write_field(std::size_t row, buffer_type& out, char delimiter, bool only_field) const {
    const std::uint32_t offset = offset_of(row);
    if constexpr (std::endian::native == std::endian::little) {
      bool plain = false;
      if (offset < whole_first) {
        const char* const start = values_->base + offset;
        out.append_with(cut_copy_room(longest_cut), [&](char* to) -> std::size_t {
          const std::size_t length = cut_copy(start, to);
          plain = length != 0 && !delimited_detail::special_in(to, length, delimiter);
          return plain ? length : 0;
        });
      } else if (const std::string_view value = whole_value(offset); value.size() > longest_cut) {
        // A long value is looked at where it is and written in pieces: a
        // copy of it would take as much memory as the value, however small
        // the output buffer.
        return natjoin::write_field(out, value, delimiter, only_field);
      } else {
        out.append_with(cut_copy_room(value.size()), [&](char* to) -> std::size_t {
          std::memcpy(to, value.data(), value.size());
          plain = !value.empty() && !delimited_detail::special_in(to, value.size(), delimiter);
          return plain ? value.size() : 0;
        });
      }
      if (plain) return;
    }
    natjoin::write_field(out, (*this)[row], delimiter, only_field);
  }

  // Hints for the processor, which change nothing: fetch the slot of `row`,
  // or (once that slot is near) the first bytes of its value.
  void prefetch_slot(std::size_t row) const {
    __builtin_prefetch(values_->offsets.data() + (row & values_->row_mask));
  }
  void prefetch_value(std::size_t row) const {
    const std::uint32_t offset = offset_of(row);
    if (offset < whole_first) __builtin_prefetch(values_->base + offset);
  }

  // Where the value of `row` starts when it was cut from a row line (its
  // end is found again by the cutting rule), or null when it is kept whole.
  const char* cut_start(std::size_t row) const {
    const std::uint32_t offset = offset_of(row);
    return offset >= whole_first ? nullptr : values_->base + offset;
  }

  // The bytes the column's own arrays take (not the values they point to),
  // its table of values kept whole included (which columns gathered from it
  // share).
  std::size_t memory_bytes() const {
    if (!values_) return 0;
    return values_->offsets.capacity() * sizeof(std::uint32_t) +
           (values_->whole ? values_->whole->capacity() * sizeof(std::string_view) : 0);
  }

  const std::shared_ptr<const void>& storage() const { return storage_; }
  // Makes the column keep `storage` alive as well as what it kept before, so
  // that values from a second source can be appended.
  void share_storage(const std::shared_ptr<const void>& storage);

 private:
  // Offsets from whole_first up are numbers of values kept whole: a column
  // keeps at most most_whole_values of them (values of 4 KiB or more, or far
  // from its first value), and cut values lie less than whole_first bytes
  // from its base.
  static constexpr std::uint32_t most_whole_values = std::uint32_t{1} << 28;
  static constexpr std::uint32_t whole_first = 0u - most_whole_values;

  // The values kept whole: number 0 is the empty text (with no bytes at
  // all, as a missing value is made up), and the table only
  // grows, so that the numbers gathered columns copied stay valid.
  using whole_table = std::vector<std::string_view, large_allocator<std::string_view>>;

  struct slices {
    const char* base = nullptr;
    std::vector<std::uint32_t, large_allocator<std::uint32_t>> offsets;
    std::shared_ptr<whole_table> whole;
    // The length of the longest value, or more.
    std::size_t longest = 0;
    // All ones; 0 for a repeated column, whose one offset stands for its
    // repeated_rows rows.
    std::size_t row_mask = ~std::size_t{0};
    std::size_t repeated_rows = 0;
  };

  // A column's own slices, charged to the memory ledger with the attribute
  // maps (os/memory_ledger.h): one per attribute of every record held.
  template <typename... arguments>
  static std::shared_ptr<slices> new_slices(arguments&&... values) {
    return std::allocate_shared<slices>(charged_allocator<slices>(),
                                        std::forward<arguments>(values)...);
  }

  [[gnu::always_inline]] std::uint32_t offset_of(std::size_t row) const {
    return values_->offsets[row & values_->row_mask];
  }
  std::string_view whole_value(std::uint32_t offset) const {
    return (*values_->whole)[offset - whole_first];
  }
  static void push_whole(slices& values, std::string_view value);

  // The slices, made unique to this column before they change.
  slices& own_values() {
    if (!values_ || values_.use_count() > 1 || values_->row_mask == 0) unshare();
    return *values_;
  }
  void unshare();

  std::shared_ptr<slices> values_;
  std::shared_ptr<const void> storage_;
};

}  // namespace natjoin
