// A column of texts: one value per row, each value a slice of bytes that the
// column keeps alive. Copies share both the bytes and the array of slices; the
// array is copied only when a shared column is appended to, so copying a
// whole record costs a few pointers, never a pass over its values.
#pragma once

#include <cstddef>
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

  std::size_t size() const { return values_ ? values_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::string_view operator[](std::size_t row) const { return (*values_)[row]; }
  // The value of `row`, or the empty text for a row past the column's end.
  std::string_view value_or_empty(std::size_t row) const {
    return row < size() ? (*values_)[row] : std::string_view();
  }

  void push_back(std::string_view value) { own_values().push_back(value); }
  void reserve(std::size_t rows) { own_values().reserve(rows); }

  const std::shared_ptr<const void>& storage() const { return storage_; }
  // Makes the column keep `storage` alive as well as what it kept before, so
  // that values from a second source can be appended.
  void share_storage(const std::shared_ptr<const void>& storage);

 private:
  // The array of slices, made unique to this column before it changes.
  std::vector<std::string_view>& own_values() {
    if (!values_ || values_.use_count() > 1) unshare();
    return *values_;
  }
  void unshare();

  std::shared_ptr<std::vector<std::string_view>> values_;
  std::shared_ptr<const void> storage_;
};

}  // namespace natjoin
