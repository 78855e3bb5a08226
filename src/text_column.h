// A column of texts: one value per row, each value a slice of bytes that the
// column keeps alive. Copies share both the bytes and the array of slices; the
// array is copied only when a shared column is appended to, so copying a
// whole record costs a few pointers, never a pass over its values.
//
// A slice takes 8 bytes: its address and its length packed in one word. The
// rare value too long for the packed length (or at an address too high for
// it) is kept whole in a side table instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace natjoin {

class text_column {
 public:
  text_column() = default;
  // Every value appended later must point into bytes that `storage` owns (or
  // that outlive the column), or be empty.
  explicit text_column(std::shared_ptr<const void> storage) : storage_(std::move(storage)) {}

  std::size_t size() const { return values_ ? values_->packed.size() : 0; }
  bool empty() const { return size() == 0; }
  std::string_view operator[](std::size_t row) const { return unpack(values_->packed[row]); }
  // The value of `row`, or the empty text for a row past the column's end.
  std::string_view value_or_empty(std::size_t row) const {
    return row < size() ? (*this)[row] : std::string_view();
  }

  void push_back(std::string_view value) {
    slices& values = own_values();
    const auto address = reinterpret_cast<std::uintptr_t>(value.data());
    if (value.size() < long_length && address <= max_address) {
      values.packed.push_back(static_cast<std::uint64_t>(address) << length_bits | value.size());
    } else {
      push_long(values, value);
    }
  }
  // Appends the value of `row` in `source`, whose bytes this column keeps
  // alive as well.
  void push_back_from(const text_column& source, std::size_t row) {
    const std::uint64_t word = source.values_->packed[row];
    if ((word & length_mask) != long_length) {
      own_values().packed.push_back(word);
    } else {
      push_back(source[row]);
    }
  }
  void reserve(std::size_t rows) { own_values().packed.reserve(rows); }

  const std::shared_ptr<const void>& storage() const { return storage_; }
  // Makes the column keep `storage` alive as well as what it kept before, so
  // that values from a second source can be appended.
  void share_storage(const std::shared_ptr<const void>& storage);

 private:
  static constexpr int length_bits = 16;
  static constexpr std::uint64_t length_mask = (std::uint64_t{1} << length_bits) - 1;
  // The length field's value that marks a value kept in the side table; the
  // address field then holds its index there.
  static constexpr std::uint64_t long_length = length_mask;
  static constexpr std::uint64_t max_address = ~std::uint64_t{0} >> length_bits;

  struct slices {
    std::vector<std::uint64_t> packed;
    std::vector<std::string_view> long_values;
  };

  std::string_view unpack(std::uint64_t word) const {
    const std::size_t length = word & length_mask;
    if (length == long_length) return values_->long_values[word >> length_bits];
    return std::string_view(reinterpret_cast<const char*>(word >> length_bits), length);
  }
  void push_long(slices& values, std::string_view value);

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
