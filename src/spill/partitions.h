// The partitions of a join on disk: both operands are split by the high bits
// of their keys' spread words (the word the table in memory uses) into up to
// most_partition_files partitions, so that one partition, or one block of
// one, is joined in memory at a time.
//
// A partition of one side is a main file of records, in row order: the key
// word and, on the right, the row's kept references; and, for the keys whose
// word is a hash rather than the key itself, a side file of their key
// references, made only when one comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/workers.h"
#include "join/join_table.h"
#include "os/large_allocator.h"
#include "spill/budget.h"
#include "spill/spill_file.h"

namespace natjoin {

// Partitions are files open at once (two each while they are written): few
// enough to stay far below a process's limit on open files.
inline constexpr std::uint64_t most_partition_files = 128;

// The key word of a row's key, from its references at `places`; `values` is
// room the caller keeps, to take nothing per row.
inline std::uint64_t key_word_of(const spill_space& space, const value_ref* row,
                                 const std::vector<std::size_t>& places,
                                 std::vector<std::string_view>& values) {
  values.resize(places.size());
  for (std::size_t part = 0; part < places.size(); ++part)
    values[part] = space.value(row[places[part]]);
  return key_word(values.data(), values.size());
}

// The partition of a key word among 2^bits, by the high bits of the word
// spread as the table in memory spreads it.
inline std::size_t partition_of(std::uint64_t word, std::size_t bits) {
  return bits == 0 ? std::size_t{0} : static_cast<std::size_t>(spread(word) >> (64 - bits));
}

// One partition of one side of a join on disk: its main file, and its side
// file of key references when one was needed (else null).
struct partition_files {
  std::unique_ptr<spill_file> main;
  std::unique_ptr<spill_file> keys;
};

// One side of a join on disk, split into its 2^bits partitions.
struct split_rows {
  std::size_t bits = 0;
  std::vector<partition_files> parts;
};

// Splits rows of references into partitions as they come: a row's key word
// and its references at `kept` (none for a left operand) to its partition's
// main file, its key references to the side file when the word is a hash.
class partition_splitter {
 public:
  // Makes the 2^bits main files at once; each writer's buffer takes
  // `buffer` bytes, or less for `expected` records (see record_writer).
  partition_splitter(spill_space& space, std::vector<std::size_t> key,
                     std::vector<std::size_t> kept, std::size_t bits, std::size_t buffer,
                     std::uint64_t expected = ~std::uint64_t{0});

  // Adds a row, its references in attribute-name order; returns its
  // partition.
  std::size_t add(const value_ref* row) {
    return add_with_word(row, key_word_of(space_, row, key_, values_));
  }

  // Adds `count` rows of `width` references each, one after the other, as
  // add adds them one at a time: their key words are found first on every
  // thread of `threads` (finding a key's end is most of the work, a read at
  // a place anywhere in the input), then the rows go to their partitions in
  // order, `on_part(part)` told each row's partition.
  template <typename part_function>
  void add_rows(const value_ref* rows, std::size_t count, std::size_t width, workers& threads,
                part_function&& on_part) {
    find_words(rows, count, width, threads);
    for (std::size_t row = 0; row < count; ++row) {
      on_part(add_with_word(rows + row * width, words_[row]));
    }
  }

  // Writes what the buffers hold and frees them; the splitter takes no more
  // rows.
  split_rows finish();

 private:
  std::size_t add_with_word(const value_ref* row, std::uint64_t word) {
    const std::size_t part = partition_of(word, split_.bits);
    std::uint64_t* record = writers_[part].main->next();
    record[0] = word;
    for (std::size_t at = 0; at < kept_.size(); ++at) record[1 + at] = row[kept_[at]];
    if (!is_short_key(word)) add_key(part, row);
    return part;
  }
  // Adds the key references of `row` to the side file, made on first use.
  void add_key(std::size_t part, const value_ref* row);
  // The key words of `count` rows of `width` references into words_.
  void find_words(const value_ref* rows, std::size_t count, std::size_t width, workers& threads);

  struct writers {
    std::optional<record_writer> main;
    std::optional<record_writer> keys;
  };

  spill_space& space_;
  std::vector<std::size_t> key_;
  std::vector<std::size_t> kept_;
  std::size_t buffer_;
  split_rows split_;
  std::vector<writers> writers_;
  std::vector<std::string_view> values_;
  std::vector<std::uint64_t, large_allocator<std::uint64_t>> words_;
};

// Reads a partition's main records, each with its key references when its
// word is a hash.
class partition_reader {
 public:
  partition_reader(const partition_files& files, std::size_t width, std::size_t key_width,
                   std::size_t buffer)
      : main_(*files.main, width, buffer) {
    if (files.keys) keys_.emplace(*files.keys, key_width, buffer);
  }
  // The next main record, or null at the end; `key` is set to its key
  // references, or null when its word is the key itself. Both are valid
  // until the next call.
  const std::uint64_t* next(const value_ref*& key) {
    const std::uint64_t* record = main_.next();
    key = record != nullptr && !is_short_key(record[0]) ? keys_->next() : nullptr;
    return record;
  }
  // Back to the first record.
  void rewind() {
    main_.rewind();
    if (keys_) keys_->rewind();
  }

 private:
  record_reader main_;
  std::optional<record_reader> keys_;
};

}  // namespace natjoin
