/*
 * Splits rows of references into the partition files of one side of a join. Main files and their
 * writers are made up front, a side file only when add_key first needs it. For a block of rows,
 * find_words fills words_ on several threads, then the caller's thread appends the rows in order.
 * finish comes last, since it drops the writers.
 */
#include "spill/partitions.h"

#include <algorithm>
#include <utility>

namespace natjoin {

partition_splitter::partition_splitter(spill_space& space, std::vector<std::size_t> key,
                                       std::vector<std::size_t> kept, std::size_t bits,
                                       std::size_t buffer, std::uint64_t expected)
    : space_(space), key_(std::move(key)), kept_(std::move(kept)), buffer_(buffer) {
  split_.bits = bits;
  const std::size_t count = std::size_t{1} << bits;
  split_.parts.resize(count);
  writers_.resize(count);
  for (std::size_t part = 0; part < count; ++part) {
    split_.parts[part].main = space.new_file();
    // A record is the key word and then the kept references: 3 kept make 4 words.
    writers_[part].main.emplace(*split_.parts[part].main, 1 + kept_.size(), buffer_, expected);
  }
}

// Side records carry no row number. partition_reader pairs them with the main records whose word
// is a hash by order alone, so each such record needs exactly one here, in the same order.
void partition_splitter::add_key(std::size_t part, const value_ref* row) {
  std::optional<record_writer>& keys = writers_[part].keys;
  if (!keys) {
    split_.parts[part].keys = space_.new_file();
    keys.emplace(*split_.parts[part].keys, key_.size(), buffer_);
  }
  std::uint64_t* record = keys->next();
  for (std::size_t at = 0; at < key_.size(); ++at) record[at] = row[key_[at]];
}

void partition_splitter::find_words(const value_ref* rows, std::size_t count, std::size_t width,
                                    workers& threads) {
  words_.resize(count);
  const std::size_t task_rows = threads.grain().probe_rows;
  // The keys' first bytes are fetched a batch of rows ahead of the rows
  // whose words are found, so that the waits for keys scattered over the
  // input overlap.
  constexpr std::size_t batch_rows = 16;
  // Rounded up for a short last task: 2500 rows at 1000 a task make 3. Each task writes its own
  // range of words_ and has its own `values`, so no locking is needed.
  threads.run((count + task_rows - 1) / task_rows, [&](std::size_t task) {
    std::vector<std::string_view> values;
    const std::size_t begin = task * task_rows;
    const std::size_t end = std::min(count, begin + task_rows);
    const auto fetch = [&](std::size_t row) {
      for (const std::size_t place : key_) {
        if (const char* start = spill_space::cut_start(rows[row * width + place])) {
          __builtin_prefetch(start);
        }
      }
    };
    for (std::size_t row = begin; row < std::min(end, begin + batch_rows); ++row) fetch(row);
    for (std::size_t row = begin; row < end; ++row) {
      if (row + batch_rows < end) fetch(row + batch_rows);
      words_[row] = key_word_of(space_, rows + row * width, key_, values);
    }
  });
}

split_rows partition_splitter::finish() {
  for (writers& writer : writers_) {
    writer.main->flush();
    if (writer.keys) writer.keys->flush();
  }
  writers_.clear();
  words_ = {};
  return std::move(split_);
}

}  // namespace natjoin
