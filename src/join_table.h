// The hash table of a join: the right operand's rows grouped by key, built
// partition by partition on every thread, probed by the left rows.
//
// A key's 64-bit hash picks its partition by its high bits and its slot in
// that partition's region of one slot array by its low bits. A slot is 64
// bits: the upper 32 bits of the hash, which rejects nearly every other key
// without touching its bytes, and the group number. Each partition's region
// is sized for the rows that fall into it, so it always has a free slot, and
// it is small enough to stay in cache while it is built; regions are built by
// different threads without any lock, since none shares a slot.
//
// A group lists the right rows of one key in ascending order. Group numbers
// are positions in the partitioned row order: the groups of a partition
// number from where its rows start, with gaps, so no pass renumbers them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "large_allocator.h"
#include "text_column.h"
#include "workers.h"

namespace natjoin {

using key_columns = std::vector<const text_column*>;

// The hash of a row's key, the same for equal keys in any two columns sets;
// its seed differs from run to run, so that no input can be made to collide
// on purpose (the output never depends on it).
std::uint64_t row_hash(const key_columns& key, std::size_t row);

inline bool keys_equal(const key_columns& left_key, std::size_t left_row,
                       const key_columns& right_key, std::size_t right_row) {
  for (std::size_t part = 0; part < left_key.size(); ++part) {
    if ((*left_key[part])[left_row] != (*right_key[part])[right_row]) return false;
  }
  return true;
}

template <typename value>
using large_array = std::vector<value, large_allocator<value>>;

// `index` is the narrowest unsigned type that numbers every right row.
template <typename index>
class row_groups {
 public:
  using index_type = index;
  static constexpr index none = std::numeric_limits<index>::max();

  row_groups(const key_columns& key, std::size_t rows, workers& threads) : key_(key) {
    choose_partitions(rows, threads.grain().partition_rows);
    std::vector<std::size_t> partition_rows = partition(rows, threads);
    place_regions(partition_rows);
    groups_.resize(rows);
    threads.run(partitions(), [&](std::size_t part) { build_partition(part); });
    large_array<std::uint64_t>().swap(hashes_);
  }

  // Hints for the processor, which change nothing. A lookup of `hash` reads
  // its slot, then the group's first row, then that row's key slots, then
  // their bytes; each stage asks for what the next one reads, once the
  // stage before has brought what it needs near.
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[slot_of(hash)]); }
  void prefetch_first_row(std::uint64_t hash) const {
    const slot& candidate = slots_[slot_of(hash)];
    if (candidate.group != none) __builtin_prefetch(&groups_[candidate.group]);
  }
  void prefetch_key(std::uint64_t hash, bool bytes) const {
    const slot& candidate = slots_[slot_of(hash)];
    if (candidate.group == none || candidate.fingerprint != fingerprint(hash)) return;
    const group& found = groups_[candidate.group];
    if (found.short_key != 0) return;
    const std::size_t row = found.first_row;
    for (const text_column* column : key_) {
      if (bytes) {
        column->prefetch_value(row);
      } else {
        column->prefetch_slot(row);
      }
    }
  }

  // The group whose key equals the left row's key (whose hash is `hash`), or
  // none.
  index find(std::uint64_t hash, const key_columns& left_key, std::size_t left_row) const {
    const region& home = regions_[partition_of(hash)];
    for (std::size_t position = hash & home.mask;; position = (position + 1) & home.mask) {
      const slot& candidate = slots_[home.start + position];
      if (candidate.group == none) return none;
      if (candidate.fingerprint == fingerprint(hash) &&
          matches(groups_[candidate.group], left_key, left_row)) {
        return candidate.group;
      }
    }
  }

  std::size_t size_of(index group) const { return groups_[group].size; }
  const index* rows_of(index group) const {
    const struct group& found = groups_[group];
    return found.size == 1 ? &found.first_row : rows_.data() + found.start;
  }

  // A key of one value of at most 7 bytes, as one word: its bytes and, in
  // the top byte, its length plus one; 0 for any other key.
  static std::uint64_t short_key_of(const key_columns& key, std::size_t row) {
    if (key.size() != 1) return 0;
    const std::string_view value = (*key[0])[row];
    if (value.size() > 7) return 0;
    std::uint64_t word = 0;
    for (std::size_t at = 0; at < value.size(); ++at) {
      word |= std::uint64_t{static_cast<unsigned char>(value[at])} << (8 * at);
    }
    return word | std::uint64_t{value.size() + 1} << 56;
  }

 private:
  struct slot {
    std::uint32_t fingerprint;
    index group;
  };
  struct region {
    std::size_t start;
    std::size_t mask;
  };
  // One key's rows: the first, and where the list of all of them starts in
  // rows_ (a group of one row has no list). A short key is kept whole beside
  // them, so that a probe compares it without reading the right row.
  struct group {
    std::uint64_t short_key;
    index first_row;
    index start;
    index size;
  };

  bool matches(const group& found, const key_columns& left_key, std::size_t left_row) const {
    if (found.short_key != 0) return found.short_key == short_key_of(left_key, left_row);
    return keys_equal(left_key, left_row, key_, found.first_row);
  }

  static constexpr unsigned most_partition_bits = 12;

  static std::uint32_t fingerprint(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash >> 32);
  }
  std::size_t partitions() const { return regions_.size(); }
  std::size_t partition_of(std::uint64_t hash) const {
    return partition_shift_ == 64 ? 0 : static_cast<std::size_t>(hash >> partition_shift_);
  }
  std::size_t slot_of(std::uint64_t hash) const {
    const region& home = regions_[partition_of(hash)];
    return home.start + (hash & home.mask);
  }

  void choose_partitions(std::size_t rows, std::size_t rows_per_partition) {
    unsigned bits = 0;
    while (bits < most_partition_bits && (rows >> bits) > rows_per_partition) ++bits;
    // A shift by 64 is undefined: one partition is read as a shift that
    // leaves nothing, handled in partition_of and find.
    partition_shift_ = 64 - bits;
    regions_.resize(std::size_t{1} << bits);
  }

  // Puts the row numbers in partition order (ascending within each), with
  // their hashes beside them; returns each partition's row count.
  std::vector<std::size_t> partition(std::size_t rows, workers& threads) {
    const std::size_t parts = partitions();
    const std::size_t morsel_rows = threads.grain().morsel_rows;
    const std::size_t morsels = (rows + morsel_rows - 1) / morsel_rows;
    // counts[morsel * parts + part]: the rows of a morsel in a partition,
    // then where that morsel's rows of the partition go.
    std::vector<std::size_t> counts(morsels * parts, 0);
    threads.run(morsels, [&](std::size_t morsel) {
      std::size_t* count = counts.data() + morsel * parts;
      const std::size_t end = std::min(rows, (morsel + 1) * morsel_rows);
      for (std::size_t row = morsel * morsel_rows; row < end; ++row) {
        ++count[partition_of(row_hash(key_, row))];
      }
    });
    std::vector<std::size_t> partition_rows(parts, 0);
    for (std::size_t morsel = 0; morsel < morsels; ++morsel) {
      for (std::size_t part = 0; part < parts; ++part) {
        partition_rows[part] += counts[morsel * parts + part];
      }
    }
    partition_start_.assign(parts + 1, 0);
    for (std::size_t part = 0; part < parts; ++part) {
      partition_start_[part + 1] = partition_start_[part] + partition_rows[part];
    }
    for (std::size_t part = 0; part < parts; ++part) {
      std::size_t next = partition_start_[part];
      for (std::size_t morsel = 0; morsel < morsels; ++morsel) {
        const std::size_t count = counts[morsel * parts + part];
        counts[morsel * parts + part] = next;
        next += count;
      }
    }
    rows_.resize(rows);
    hashes_.resize(rows);
    threads.run(morsels, [&](std::size_t morsel) {
      std::size_t* next = counts.data() + morsel * parts;
      const std::size_t end = std::min(rows, (morsel + 1) * morsel_rows);
      for (std::size_t row = morsel * morsel_rows; row < end; ++row) {
        const std::uint64_t hash = row_hash(key_, row);
        const std::size_t at = next[partition_of(hash)]++;
        rows_[at] = static_cast<index>(row);
        hashes_[at] = hash;
      }
    });
    return partition_rows;
  }

  // Gives each partition a region of at least 1.5 slots per row (a power of
  // two, at least 16), so that probing it always ends.
  void place_regions(const std::vector<std::size_t>& partition_rows) {
    std::size_t start = 0;
    for (std::size_t part = 0; part < partitions(); ++part) {
      const std::size_t rows = partition_rows[part];
      const std::size_t size = std::bit_ceil(std::max<std::size_t>(16, rows + rows / 2 + 1));
      regions_[part] = {start, size - 1};
      start += size;
    }
    slots_.assign(start, slot{0, none});
  }

  // Builds one partition's groups and lists each group's rows in place, in
  // the partition's share of rows_.
  void build_partition(std::size_t part) {
    const std::size_t begin = partition_start_[part];
    const std::size_t end = partition_start_[part + 1];
    const region& home = regions_[part];
    std::vector<index> group_of(end - begin);
    index next_group = static_cast<index>(begin);
    for (std::size_t at = begin; at < end; ++at) {
      const std::uint64_t hash = hashes_[at];
      const std::size_t row = rows_[at];
      for (std::size_t position = hash & home.mask;; position = (position + 1) & home.mask) {
        slot& candidate = slots_[home.start + position];
        if (candidate.group == none) {
          candidate = {fingerprint(hash), next_group};
          groups_[next_group] = {short_key_of(key_, row), static_cast<index>(row),
                                 static_cast<index>(at), 1};
          group_of[at - begin] = next_group++;
          break;
        }
        group& found = groups_[candidate.group];
        if (candidate.fingerprint == fingerprint(hash) &&
            (found.short_key != 0 ? found.short_key == short_key_of(key_, row)
                                  : keys_equal(key_, row, key_, found.first_row))) {
          group_of[at - begin] = candidate.group;
          ++found.size;
          break;
        }
      }
    }
    // With every key distinct, each row is its own group: no lists.
    if (next_group == end) return;
    // The partition's rows are ascending, so placing them in that order
    // lists each group's rows ascending.
    std::vector<index> listed(end - begin);
    std::vector<index> next(next_group - begin);
    index start = static_cast<index>(begin);
    for (index number = static_cast<index>(begin); number < next_group; ++number) {
      groups_[number].start = start;
      next[number - begin] = start;
      start = static_cast<index>(start + groups_[number].size);
    }
    for (std::size_t at = begin; at < end; ++at) {
      listed[next[group_of[at - begin] - begin]++ - begin] = rows_[at];
    }
    std::copy(listed.begin(), listed.end(), rows_.begin() + static_cast<std::ptrdiff_t>(begin));
  }

  const key_columns& key_;
  unsigned partition_shift_ = 64;
  std::vector<region> regions_;
  std::vector<std::size_t> partition_start_;
  large_array<slot> slots_;
  large_array<index> rows_;
  large_array<std::uint64_t> hashes_;  // beside rows_ while the table is built
  large_array<group> groups_;
};

}  // namespace natjoin
