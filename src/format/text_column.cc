#include "format/text_column.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <stdexcept>

namespace natjoin {

void text_column::push_whole(slices& values, std::string_view value) {
  if (!values.whole) {
    values.whole = std::make_shared<whole_table>(1);
  } else if (values.whole.use_count() > 1) {
    // Shared with columns gathered from this one, whose numbers must keep
    // their meaning: the table is copied before it grows.
    values.whole = std::make_shared<whole_table>(*values.whole);
  }
  // The empty text made up for a missing value is entry 0 itself.
  if (value.data() == nullptr) {
    values.offsets.push_back(whole_first);
    return;
  }
  whole_table& whole = *values.whole;
  // Reached only by a column of hundreds of millions of values of 4 KiB or
  // more, or far from its first value: far more than memory holds.
  if (whole.size() >= most_whole_values) throw std::length_error("too many values kept whole");
  values.offsets.push_back(whole_first + static_cast<std::uint32_t>(whole.size()));
  whole.push_back(value);
  values.longest = std::max(values.longest, value.size());
}

void text_column::start_join(const text_column& first, std::size_t rows, std::size_t wholes) {
  values_ = new_slices();
  values_->base = first.values_ ? first.values_->base : nullptr;
  values_->offsets.resize(rows);
  if (wholes != 0) values_->whole = std::make_shared<whole_table>(wholes + 1);
  storage_ = first.storage_;
}

void text_column::join_part(const text_column& part, std::size_t first_row,
                            std::size_t first_whole) {
  if (!part.values_) return;
  const slices& from = *part.values_;
  assert(from.row_mask != 0 && (from.offsets.empty() || from.base == values_->base));
  std::uint32_t* const to = values_->offsets.data() + first_row;
  // Entry 0, the empty text, stays entry 0; the others move up past the
  // parts before.
  const auto shift = static_cast<std::uint32_t>(first_whole);
  for (std::size_t row = 0; row < from.offsets.size(); ++row) {
    const std::uint32_t offset = from.offsets[row];
    to[row] = offset > whole_first ? offset + shift : offset;
  }
  if (from.whole && from.whole->size() > 1) {
    std::copy(from.whole->begin() + 1, from.whole->end(),
              values_->whole->begin() + 1 + static_cast<std::ptrdiff_t>(first_whole));
  }
}

void text_column::unshare() {
  if (!values_) {
    values_ = new_slices();
    return;
  }
  auto copy = new_slices(*values_);
  if (copy->row_mask == 0) {
    // A repeated column about to change gets one offset per row.
    const std::uint32_t offset = copy->offsets.empty() ? whole_first : copy->offsets[0];
    copy->offsets.assign(copy->repeated_rows, offset);
    copy->row_mask = ~std::size_t{0};
    copy->repeated_rows = 0;
  }
  values_ = std::move(copy);
}

void text_column::share_storage(const std::shared_ptr<const void>& storage) {
  if (storage == nullptr || storage == storage_) return;
  if (storage_ == nullptr) {
    storage_ = storage;
    return;
  }
  // Rare (a record read from two inputs): keep both owners alive in one.
  using both = std::pair<std::shared_ptr<const void>, std::shared_ptr<const void>>;
  storage_ = std::make_shared<const both>(storage_, storage);
}

}  // namespace natjoin
