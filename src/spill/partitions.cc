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
    writers_[part].main.emplace(*split_.parts[part].main, 1 + kept_.size(), buffer_, expected);
  }
}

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
  threads.run((count + task_rows - 1) / task_rows, [&](std::size_t task) {
    std::vector<std::string_view> values;
    const std::size_t end = std::min(count, (task + 1) * task_rows);
    for (std::size_t row = task * task_rows; row < end; ++row) {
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
