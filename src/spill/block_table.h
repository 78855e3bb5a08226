// One block of a right partition in memory, its rows grouped by key: the
// table a join on disk builds for each block and looks its left rows up in.
// Its arrays come through large_allocator, so the memory ledger sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "join/join_table.h"
#include "os/large_allocator.h"
#include "spill/budget.h"

namespace natjoin {

// A right record here is its key word, its key references and its kept
// references; rows of one key are listed in the order they were added.
// Rows are numbered from 0 in the order added; a block holds fewer than
// `none` rows.
class block_table {
 public:
  static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

  block_table(std::size_t key_width, std::size_t kept_width)
      : key_width_(key_width), width_(1 + key_width + kept_width) {}

  // Memory per row of records `width` words wide, for sizing blocks: the
  // record, its next row, its key's three numbers, and up to four bucket
  // heads, as the buckets are a power of two at least twice the rows.
  static std::uint64_t bytes_per_row(std::size_t width) {
    return width * sizeof(std::uint64_t) + 8 * sizeof(std::uint32_t);
  }

  void reserve(std::size_t rows) {
    records_.reserve(rows * width_);
    next_row_.reserve(rows);
    key_first_.reserve(rows);
    key_last_.reserve(rows);
    key_next_.reserve(rows);
  }
  void clear() {
    records_.clear();
    next_row_.clear();
    key_first_.clear();
    key_last_.clear();
    key_next_.clear();
  }
  std::size_t rows() const { return next_row_.size(); }
  // A new record, all zeros.
  std::uint64_t* add() {
    records_.resize(records_.size() + width_, 0);
    next_row_.push_back(none);
    return records_.data() + records_.size() - width_;
  }
  // Groups the rows added, once all are in.
  void build(const spill_space& space);
  // The first row of the key with `word` and references `key` (looked at
  // only when the word is a hash, so null for a short key), or none; valid
  // once built, until the next clear.
  std::uint32_t first_row(const spill_space& space, std::uint64_t word,
                          const value_ref* key) const {
    const std::uint32_t found = find(space, word, key);
    return found == none ? none : key_first_[found];
  }
  std::uint32_t next_row(std::uint32_t row) const { return next_row_[row]; }
  const std::uint64_t* row_of(std::uint32_t row) const { return records_.data() + row * width_; }
  const value_ref* kept_of(std::uint32_t row) const { return row_of(row) + 1 + key_width_; }

 private:
  std::uint32_t find(const spill_space& space, std::uint64_t word, const value_ref* key) const {
    for (std::uint32_t candidate = buckets_[spread(word) & mask_]; candidate != none;
         candidate = key_next_[candidate]) {
      const std::uint64_t* record = row_of(key_first_[candidate]);
      if (record[0] == word && (is_short_key(word) || same_key(space, record + 1, key))) {
        return candidate;
      }
    }
    return none;
  }

  // Whether two keys' references give the same values.
  bool same_key(const spill_space& space, const value_ref* left, const value_ref* right) const {
    for (std::size_t part = 0; part < key_width_; ++part) {
      if (left[part] != right[part] && space.value(left[part]) != space.value(right[part])) {
        return false;
      }
    }
    return true;
  }

  std::size_t key_width_;
  std::size_t width_;
  large_array<std::uint64_t> records_;
  large_array<std::uint32_t> next_row_;
  large_array<std::uint32_t> key_first_;
  large_array<std::uint32_t> key_last_;
  large_array<std::uint32_t> key_next_;
  large_array<std::uint32_t> buckets_;
  std::size_t mask_ = 0;
};

}  // namespace natjoin
