// The hash table of a join: the right operand's rows grouped by key, built
// partition by partition on every thread, probed by the left rows.
//
// A key's 64-bit hash picks its partition by its high bits and its slot in
// that partition's region of one slot array by its low bits. Each region is
// sized for the rows that fall into it, so it always has a free slot, and is
// small enough to stay in cache while it is built; regions are built by
// different threads without any lock, since none shares a slot.
//
// A slot is one key: its key word (key_word.h) and its one right row or its
// group (12 bytes while rows are numbered in 32 bits). A word that is the key
// itself (a short value, or a key of numbers packed into it) answers a probe
// without reading the right row at all; any other word is a hash, which
// rejects nearly every other key, and the key's values are compared only
// when the words agree. A key of one row (most keys of most joins) needs
// nothing but its slot; a key of several rows has a group, which says where
// in rows_ the list of its rows starts and how long it is. Lists hold their
// rows in ascending order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "common/workers.h"
#include "format/text_column.h"
#include "join/key_word.h"
#include "os/large_allocator.h"

namespace natjoin {

template <typename value>
using large_array = std::vector<value, large_allocator<value>>;

// Tables of fewer right rows number them in 32 bits: their slot numbers stay
// below 2^32 (1.25 slots a row and a few a partition, bounded here with room
// to spare) and their group numbers below the top bit.
inline constexpr std::size_t narrow_table_rows =
    (std::numeric_limits<std::uint32_t>::max() - (1u << 17)) / 3;

// The bytes of a right or left row number in a table of `right_rows` rows
// and in the match arrays of its join.
inline std::size_t row_number_bytes(std::size_t right_rows) {
  return right_rows < narrow_table_rows ? sizeof(std::uint32_t) : sizeof(std::uint64_t);
}

// `index` is the narrowest unsigned type that numbers every right row and
// every slot.
template <typename index>
class row_groups {
 public:
  using index_type = index;
  // What find gives a left row without a match.
  static constexpr index none = std::numeric_limits<index>::max();

  // The most bytes a table of `rows` rows holds at once while it is built
  // and after: its slots, rows and groups, and the key words it takes in row
  // order and then in partition order. The same sizes as the arrays below.
  static std::uint64_t bytes_for(std::size_t rows, std::size_t rows_per_partition) {
    const std::uint64_t slots =
        rows + rows / 4 + 8 * (std::size_t{1} << partition_bits(rows, rows_per_partition));
    return slots * sizeof(slot) +
           rows * (sizeof(index) + sizeof(group) + 2 * sizeof(std::uint64_t));
  }

  row_groups(const key_columns& key, std::size_t rows, workers& threads) : key_(key) {
    choose_partitions(rows, threads.grain().partition_rows);
    const std::vector<std::size_t> partition_rows = partition(rows, threads);
    place_regions(partition_rows);
    groups_.resize(rows);
    threads.run(partitions(), [&](std::size_t part) { build_partition(part); });
    large_array<std::uint64_t>().swap(words_);
  }

  // The rows of the key that `summary` (of left row `left_row`) stands for,
  // as one value: the key's one row, or its group with group_flag set; none
  // when no right row has the key. Kept per left row, it lets the rows be
  // listed later without reading the table's slot again.
  index find(const key_summary& summary, const key_columns& left_key, std::size_t left_row) const {
    const region& home = regions_[partition_of(summary.hash)];
    for (std::size_t position = home.first(summary.hash);; position = home.next(position)) {
      const slot& candidate = slots_[home.start + position];
      if (candidate.is_empty()) return none;
      if (candidate.word() == summary.word &&
          (is_short_key(summary.word) ||
           keys_equal(left_key, left_row, key_, first_row(candidate)))) {
        return candidate.ref;
      }
    }
  }

  // Hints for the processor, which change nothing: fetch the slot a lookup
  // starts at; then, for a key that is not short, the first right row's key.
  void prefetch(const key_summary& summary) const {
    __builtin_prefetch(&slots_[slot_of(summary.hash)]);
  }
  void prefetch_key(const key_summary& summary, bool bytes) const {
    if (is_short_key(summary.word)) return;
    const slot& candidate = slots_[slot_of(summary.hash)];
    if (candidate.is_empty() || candidate.word() != summary.word) return;
    const std::size_t row = first_row(candidate);
    for (const text_column* column : key_) {
      if (bytes) {
        column->prefetch_value(row);
      } else {
        column->prefetch_slot(row);
      }
    }
  }

  // The right rows of `found` (a value find gave), ascending. For a key of
  // one row, rows_of points at `found` itself.
  std::size_t size_of(index found) const {
    return found & group_flag ? groups_[found & ~group_flag].size : 1;
  }
  const index* rows_of(const index& found) const {
    return found & group_flag ? rows_.data() + groups_[found & ~group_flag].start : &found;
  }

 private:
  // A slot: the key word, in two halves so that a slot of 32-bit rows takes
  // 12 bytes, and the key's one row or, with group_flag set, the number of
  // its group. A free slot's word is 0, which no key word is.
  static constexpr index group_flag = index{1} << (std::numeric_limits<index>::digits - 1);
  struct slot {
    std::uint32_t word_low;
    std::uint32_t word_high;
    index ref;
    std::uint64_t word() const { return std::uint64_t{word_high} << 32 | word_low; }
    bool is_empty() const { return (word_low | word_high) == 0; }
  };
  std::size_t first_row(const slot& key) const {
    return key.ref & group_flag ? rows_[groups_[key.ref & ~group_flag].start] : key.ref;
  }
  std::size_t building_first_row(const slot& key) const {
    return key.ref & group_flag ? groups_[key.ref & ~group_flag].start : key.ref;
  }
  struct group {
    index start;
    index size;
  };
  // A partition's slots: `size` of them from `start`. A key's first slot is
  // the low half of its hash scaled to the size, so any size works and none
  // is wasted rounding up.
  struct region {
    std::size_t start;
    std::size_t size;
    std::size_t first(std::uint64_t hash) const {
      return static_cast<std::size_t>((hash & 0xffffffffu) * size >> 32);
    }
    std::size_t next(std::size_t position) const { return position + 1 == size ? 0 : position + 1; }
  };

  static constexpr unsigned most_partition_bits = 12;

  std::size_t partitions() const { return regions_.size(); }
  std::size_t partition_of(std::uint64_t hash) const {
    // A shift by 64 is undefined: one partition is a shift that leaves nothing.
    return partition_shift_ == 64 ? 0 : static_cast<std::size_t>(hash >> partition_shift_);
  }
  std::size_t slot_of(std::uint64_t hash) const {
    const region& home = regions_[partition_of(hash)];
    return home.start + home.first(hash);
  }

  static unsigned partition_bits(std::size_t rows, std::size_t rows_per_partition) {
    unsigned bits = 0;
    while (bits < most_partition_bits && (rows >> bits) > rows_per_partition) ++bits;
    return bits;
  }
  void choose_partitions(std::size_t rows, std::size_t rows_per_partition) {
    const unsigned bits = partition_bits(rows, rows_per_partition);
    partition_shift_ = 64 - bits;
    regions_.resize(std::size_t{1} << bits);
  }

  // Puts the row numbers in partition order (ascending within each), with
  // their key words beside them; returns each partition's row count.
  std::vector<std::size_t> partition(std::size_t rows, workers& threads) {
    const std::size_t parts = partitions();
    const std::size_t morsel_rows = threads.grain().morsel_rows;
    const std::size_t morsels = (rows + morsel_rows - 1) / morsel_rows;
    // counts[morsel * parts + part]: the rows of a morsel in a partition,
    // then where that morsel's rows of the partition go.
    std::vector<std::size_t> counts(morsels * parts, 0);
    // The key words in row order, taken once: hashing a key of several
    // values twice costs more than 8 bytes a row held while the table is
    // built.
    large_array<std::uint64_t> in_row_order(rows);
    threads.run(morsels, [&](std::size_t morsel) {
      std::size_t* count = counts.data() + morsel * parts;
      const std::size_t end = std::min(rows, (morsel + 1) * morsel_rows);
      for (std::size_t row = morsel * morsel_rows; row < end; ++row) {
        in_row_order[row] = key_word(key_, row);
        ++count[partition_of(spread(in_row_order[row]))];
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
    words_.resize(rows);
    threads.run(morsels, [&](std::size_t morsel) {
      std::size_t* next = counts.data() + morsel * parts;
      const std::size_t end = std::min(rows, (morsel + 1) * morsel_rows);
      for (std::size_t row = morsel * morsel_rows; row < end; ++row) {
        const std::uint64_t word = in_row_order[row];
        const std::size_t at = next[partition_of(spread(word))]++;
        rows_[at] = static_cast<index>(row);
        words_[at] = word;
      }
    });
    return partition_rows;
  }

  // Gives each partition a region of 1.25 slots per row and a few more, so
  // that a probe always ends at a free slot, soon.
  void place_regions(const std::vector<std::size_t>& partition_rows) {
    std::size_t start = 0;
    for (std::size_t part = 0; part < partitions(); ++part) {
      const std::size_t rows = partition_rows[part];
      const std::size_t size = rows + rows / 4 + 8;
      regions_[part] = {start, size};
      start += size;
    }
    // Each region is cleared by the task that builds it, on its own thread
    // and just before it is used, rather than all of them here on one.
    slots_.resize(start);
  }

  // Builds one partition's keys; then lists the rows of each key of several
  // rows, in the partition's share of rows_.
  void build_partition(std::size_t part) {
    const std::size_t begin = partition_start_[part];
    const std::size_t end = partition_start_[part + 1];
    const region& home = regions_[part];
    std::fill_n(slots_.begin() + static_cast<std::ptrdiff_t>(home.start), home.size, slot{0, 0, 0});
    // The slot of each row's key, while keys of several rows are listed.
    std::vector<index> slot_of_row(end - begin);
    // Groups are numbered from where the partition's rows start, so that
    // partitions number theirs apart.
    index next_group = static_cast<index>(begin);
    for (std::size_t at = begin; at < end; ++at) {
      const key_summary summary = {spread(words_[at]), words_[at]};
      const std::size_t row = rows_[at];
      for (std::size_t position = home.first(summary.hash);; position = home.next(position)) {
        slot& candidate = slots_[home.start + position];
        if (candidate.is_empty()) {
          candidate = {static_cast<std::uint32_t>(summary.word),
                       static_cast<std::uint32_t>(summary.word >> 32), static_cast<index>(row)};
        } else if (candidate.word() != summary.word ||
                   (!is_short_key(summary.word) &&
                    !keys_equal(key_, row, key_, building_first_row(candidate)))) {
          continue;
        } else if (!(candidate.ref & group_flag)) {
          // A second row: the key gets a group, whose start holds the key's
          // first row until the lists are placed.
          const index number = next_group++;
          groups_[number] = {candidate.ref, 2};
          candidate.ref = number | group_flag;
        } else {
          ++groups_[candidate.ref & ~group_flag].size;
        }
        slot_of_row[at - begin] = static_cast<index>(home.start + position);
        break;
      }
    }
    if (next_group == begin) return;
    // The partition's rows are ascending, so placing them in that order
    // lists each key's rows ascending.
    std::vector<index> next(next_group - begin);
    index start = static_cast<index>(begin);
    for (index number = static_cast<index>(begin); number < next_group; ++number) {
      groups_[number].start = start;
      next[number - begin] = start;
      start = static_cast<index>(start + groups_[number].size);
    }
    std::vector<index> listed(start - begin);
    for (std::size_t at = begin; at < end; ++at) {
      const slot& key = slots_[slot_of_row[at - begin]];
      if (key.ref & group_flag) listed[next[(key.ref & ~group_flag) - begin]++ - begin] = rows_[at];
    }
    std::copy(listed.begin(), listed.end(), rows_.begin() + static_cast<std::ptrdiff_t>(begin));
  }

  const key_columns& key_;
  unsigned partition_shift_ = 64;
  std::vector<region> regions_;
  std::vector<std::size_t> partition_start_;
  large_array<slot> slots_;
  large_array<index> rows_;
  large_array<group> groups_;
  large_array<std::uint64_t> words_;  // beside rows_ while the table is built
};

// The bytes a join's table on `rows` right rows takes, with the row numbers
// its join picks for it.
inline std::uint64_t join_table_bytes(std::size_t rows, const work_grain& grain) {
  return rows < narrow_table_rows
             ? row_groups<std::uint32_t>::bytes_for(rows, grain.partition_rows)
             : row_groups<std::uint64_t>::bytes_for(rows, grain.partition_rows);
}

}  // namespace natjoin
