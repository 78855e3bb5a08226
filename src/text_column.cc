/*
 * Slow paths of the column: storing a value that does not fit a packed word, parting from shared
 * slices, and keeping a second storage alive.
 */
#include "text_column.h"

#include <utility>

namespace natjoin {

void text_column::push_long(slices& values, std::string_view value) {
  // Must precede the push below, as the size is still the new value's index: the first long value
  // packs as 0 << 16 | 65535.
  values.packed.push_back(static_cast<std::uint64_t>(values.long_values.size()) << length_bits |
                          long_length);
  values.long_values.push_back(value);
}

void text_column::unshare() {
  // Other columns sharing the old slices keep them unchanged; the text bytes themselves are not
  // copied.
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
  // A third storage nests this pair inside a new one, so no earlier owner is released.
  storage_ = std::make_shared<const both>(storage_, storage);
}

}  // namespace natjoin
