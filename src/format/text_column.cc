#include "format/text_column.h"

#include <algorithm>

namespace natjoin {

std::string_view text_column::whole_value(std::size_t row) const {
  const auto& whole = values_->whole;
  const auto found = std::lower_bound(
      whole.begin(), whole.end(), row,
      [](const std::pair<std::size_t, std::string_view>& entry, std::size_t wanted) {
        return entry.first < wanted;
      });
  return found->second;
}

void text_column::push_whole(slices& values, std::string_view value) {
  values.whole.emplace_back(values.offsets.size(), value);
  values.offsets.push_back(whole_marker);
}

void text_column::unshare() {
  values_ = values_ ? std::make_shared<slices>(*values_) : std::make_shared<slices>();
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
