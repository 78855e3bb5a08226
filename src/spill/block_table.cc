/*
 * Links a block's rows into one list per distinct key and chains the keys in hash buckets, in a
 * single pass.
 */
#include "spill/block_table.h"

namespace natjoin {

void block_table::build(const spill_space& space) {
  // A power of two, so that mask_ can pick the bucket: 100 rows get 256.
  std::size_t buckets = 16;
  while (buckets < rows() * 2) buckets *= 2;
  mask_ = buckets - 1;
  buckets_.assign(buckets, none);
  for (std::uint32_t row = 0; row < rows(); ++row) {
    const std::uint64_t* record = row_of(row);
    const std::uint32_t key = find(space, record[0], record + 1);
    if (key != none) {
      // Linked at the tail: linking at the head would reverse a key's rows and break the result's
      // order.
      next_row_[key_last_[key]] = row;
      key_last_[key] = row;
      continue;
    }
    const std::size_t bucket = spread(record[0]) & mask_;
    key_first_.push_back(row);
    key_last_.push_back(row);
    key_next_.push_back(buckets_[bucket]);
    buckets_[bucket] = static_cast<std::uint32_t>(key_first_.size() - 1);
  }
}

}  // namespace natjoin
