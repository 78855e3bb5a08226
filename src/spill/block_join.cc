#include "spill/block_join.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "common/memory_plan.h"
#include "common/row_count.h"
#include "join/plan.h"
#include "os/memory.h"
#include "spill/block_table.h"
#include "spill/partitions.h"
#include "spill/row_targets.h"
#include "spill/spill_file.h"

namespace natjoin {

namespace {

// Rows of a partition whose table stays in the processor's caches.
constexpr std::uint64_t cached_partition_rows = std::uint64_t{1} << 16;

// Each left row's partition is kept, in row order, as a 16-bit number, four
// to a word: at most most_partition_files partitions fit one.
constexpr std::size_t numbers_per_word = 4;
constexpr std::size_t number_bits = 16;
constexpr std::uint64_t number_mask = (std::uint64_t{1} << number_bits) - 1;
static_assert(most_partition_files <= number_mask + 1);

// The left rows' chunks, merged each on a thread of its own, are at most
// this many: each run keeps where each chunk's matches start.
constexpr std::uint64_t most_chunks = 64;

// The join of `left` and `right` on disk, its rows handed to `target` in
// result order, or only counted when the target keeps none.
class spilling_join {
 public:
  spilling_join(spill_space& space, const spilled_relation& left, const spilled_relation& right,
                workers& threads)
      : space_(space),
        left_(left),
        right_(right),
        plan_(plan_join(left.attributes, right.attributes)),
        threads_(threads) {
    release_cached_pages();
    const std::uint64_t working = space.working_bytes();
    // Half the working memory for the blocks' tables, the rest for buffers.
    // A block may take all of the tables' half: its size, and so whether the
    // join fits at all, depend on the budget alone. As many blocks are
    // joined at once as that half holds, one a thread at most.
    table_bytes_ = memory_plan::block_tables.of(working);
    buffer_share_ = memory_plan::join_buffers.of(working);
    part_width_ = 1 + plan_.right.key.size() + plan_.right.kept.size();
    row_bytes_ = block_table::bytes_per_row(part_width_);
    if (row_bytes_ > table_bytes_) {
      throw budget_too_small(space.budget().bytes,
                             space.budget().bytes - working + 2 * row_bytes_ + 2 * mebibyte);
    }
    block_rows_ = space.budget().block_rows_within(
        std::min<std::uint64_t>(table_bytes_ / row_bytes_, block_table::none - 1));
  }

  const join_plan& plan() const { return plan_; }

  std::uint64_t run(row_target& target) {
    if (left_.row_count == 0 || right_.row_count == 0) return 0;
    if (plan_.left_key.empty()) return product(target);
    if (right_.row_count <= block_rows_ && !space_.budget().spills_everything() &&
        !right_.partitioned) {
      return in_one_block(target);
    }
    return partitioned(target);
  }

 private:
  // Every left row with every right row, in order. A right operand that
  // fits is read once; otherwise it is read again for every left row, which
  // costs no more than the result's rows.
  std::uint64_t product(row_target& target) {
    std::uint64_t total = 0;
    const std::size_t width = right_.width();
    if (!target.keeps_rows()) return multiply_rows(left_.row_count, right_.row_count);
    record_reader left_rows(*left_.rows, left_.width(),
                            buffer_bytes(memory_plan::operand_reader.of(buffer_share_)));
    std::vector<value_ref> held;
    const bool fits = right_.row_count <= block_rows_ && !space_.budget().spills_everything();
    if (fits) {
      held.resize(static_cast<std::size_t>(right_.row_count) * width);
      right_.rows->read(0, held.data(), held.size());
    }
    record_reader right_rows(*right_.rows, width,
                             buffer_bytes(memory_plan::operand_reader.of(buffer_share_)));
    while (const value_ref* left = left_rows.next()) {
      if (fits) {
        for (std::size_t row = 0; row < right_.row_count; ++row)
          target.row(left, held.data() + row * width);
      } else {
        right_rows.rewind();
        while (const value_ref* right = right_rows.next()) target.row(left, right);
      }
      total = add_rows(total, right_.row_count);
    }
    return total;
  }

  // The right key word and references of a right row, into a partition
  // record.
  void fill_right(const value_ref* row, std::uint64_t* record) {
    record[0] = key_word_of(space_, row, plan_.right.key, values_);
    std::size_t at = 1;
    for (const std::size_t place : plan_.right.key) record[at++] = row[place];
    for (const std::size_t place : plan_.right.kept) record[at++] = row[place];
  }

  // The right operand fits one block: it is held in memory and the left rows
  // are looked up in order, giving the result's rows straight away.
  std::uint64_t in_one_block(row_target& target) {
    block_table table(plan_.right.key.size(), plan_.right.kept.size());
    table.reserve(static_cast<std::size_t>(right_.row_count));
    record_reader right_rows(*right_.rows, right_.width(),
                             buffer_bytes(memory_plan::operand_reader.of(buffer_share_)));
    while (const value_ref* row = right_rows.next()) fill_right(row, table.add());
    table.build(space_);
    record_reader left_rows(*left_.rows, left_.width(),
                            buffer_bytes(memory_plan::operand_reader.of(buffer_share_)));
    std::vector<value_ref> key(plan_.left_key.size());
    const bool keeping = target.keeps_rows();
    std::uint64_t total = 0;
    while (const value_ref* left = left_rows.next()) {
      for (std::size_t part = 0; part < key.size(); ++part) key[part] = left[plan_.left_key[part]];
      const std::uint64_t word = key_word_of(space_, left, plan_.left_key, values_);
      for (std::uint32_t row = table.first_row(space_, word, key.data()); row != block_table::none;
           row = table.next_row(row)) {
        if (keeping) target.row(left, table.kept_of(row));
        total = add_rows(total, 1);
      }
    }
    return total;
  }

  // Both operands split by the high bits of their keys' spread words into
  // partitions; each partition's right rows taken a block at a time, its
  // left rows looked up in each block, and the matches (the left row's place
  // in its partition and the right row's kept references) written to one
  // run per block; then the left rows in order, each one's matches read from
  // its partition's runs.
  std::uint64_t partitioned(row_target& target) {
    split_rows right_split = split_right();
    std::unique_ptr<spill_file> left_partitions = space_.new_file();
    std::vector<partition_files> left_parts = split_left(right_split.bits, *left_partitions);
    match_runs runs;
    const std::uint64_t total = join_partitions(right_split.parts, left_parts, target, runs);
    if (!target.keeps_rows()) return total;
    merge_runs(runs, *left_partitions, target);
    return total;
  }

  // Each partition file has a buffer of its own while they are written.
  std::size_t partition_buffer(std::size_t partitions) const {
    return buffer_bytes(memory_plan::partition_writers.of(buffer_share_) / partitions);
  }

  // The right operand by partition: as it was split when read, or split
  // now into enough partitions for each to fit a block, and more while they
  // stay large: a partition's table that fits the processor's caches is
  // built and probed several times faster.
  split_rows split_right() {
    if (right_.partitioned) return {right_.partitioned->bits, std::move(right_.partitioned->parts)};
    const std::uint64_t wanted = std::max((right_.row_count + block_rows_ - 1) / block_rows_,
                                          right_.row_count / cached_partition_rows);
    const std::uint64_t most_partitions =
        std::clamp<std::uint64_t>(buffer_share_ / (8 * kibibyte), 1, most_partition_files);
    std::size_t bits = 0;
    while ((std::uint64_t{1} << bits) < wanted &&
           (std::uint64_t{1} << (bits + 1)) <= most_partitions) {
      ++bits;
    }
    const std::size_t partitions = std::size_t{1} << bits;
    partition_splitter splitter(space_, plan_.right.key, plan_.right.kept, bits,
                                partition_buffer(partitions), right_.row_count / partitions);
    record_reader rows(*right_.rows, right_.width(),
                       buffer_bytes(memory_plan::operand_reader.of(buffer_share_)));
    std::size_t count = 0;
    while (const value_ref* block = rows.next_buffered(count)) {
      splitter.add_rows(block, count, right_.width(), threads_, [](std::size_t) {});
    }
    return splitter.finish();
  }

  // The left operand into the same 2^bits partitions (key words only), and
  // each left row's partition into `numbers`, packed, in row order.
  std::vector<partition_files> split_left(std::size_t bits, spill_file& numbers_file) {
    const std::size_t partitions = std::size_t{1} << bits;
    partition_splitter splitter(space_, plan_.left_key, {}, bits, partition_buffer(partitions),
                                left_.row_count / partitions);
    record_writer numbers(numbers_file, 1,
                          buffer_bytes(memory_plan::partition_numbers.of(buffer_share_)),
                          left_.row_count / numbers_per_word);
    record_reader rows(*left_.rows, left_.width(),
                       buffer_bytes(memory_plan::operand_reader.of(buffer_share_)));
    std::uint64_t row_number = 0;
    std::uint64_t packed = 0;
    std::size_t count = 0;
    plan_chunks();
    std::vector<std::uint64_t> places(partitions, 0);
    std::uint64_t next_chunk = 0;
    while (const value_ref* block = rows.next_buffered(count)) {
      splitter.add_rows(block, count, left_.width(), threads_, [&](std::size_t part) {
        if (row_number == next_chunk) {
          chunk_places_.push_back(places);
          next_chunk += chunk_rows_;
        }
        ++places[part];
        packed |= std::uint64_t{part} << (number_bits * (row_number % numbers_per_word));
        if (++row_number % numbers_per_word == 0) {
          *numbers.next() = packed;
          packed = 0;
        }
      });
    }
    if (row_number % numbers_per_word != 0) *numbers.next() = packed;
    std::vector<partition_files> parts = splitter.finish().parts;
    numbers.flush();
    return parts;
  }

  // The left rows are merged in chunks of chunk_rows_ rows (a multiple of
  // numbers_per_word), a few for each thread: as many as there are threads
  // to share them, each of at least a task's rows, at most most_chunks.
  void plan_chunks() {
    const std::uint64_t rows = std::max<std::uint64_t>(left_.row_count, 1);
    const std::uint64_t chunks = std::min<std::uint64_t>(threads_.size() * 4, most_chunks);
    std::uint64_t wanted =
        std::max<std::uint64_t>((rows + chunks - 1) / chunks, threads_.grain().morsel_rows);
    if (threads_.size() == 1) wanted = rows;
    chunk_rows_ = (wanted + numbers_per_word - 1) / numbers_per_word * numbers_per_word;
    chunk_places_.clear();
    chunk_places_.reserve(static_cast<std::size_t>((rows + chunk_rows_ - 1) / chunk_rows_));
  }

  // Where a run of matches lies: words [begin, end) of the file of the
  // thread that joined its partition; and where each chunk's matches start
  // in it, the end last (chunk_places_ has each chunk's first place).
  struct word_range {
    std::size_t file;
    std::uint64_t begin;
    std::uint64_t end;
    std::vector<std::uint64_t> cuts;
  };
  // The matches of every block: a thread's runs follow each other in a file
  // of its own, and the run of block b of partition p is of_partition[p][b].
  struct match_runs {
    std::vector<std::unique_ptr<spill_file>> files;
    std::vector<std::vector<word_range>> of_partition;
  };
  // What one thread holds while it joins its partitions: its table, its
  // buffers' size, the writer of its runs (none when only counting) and its
  // count of matches.
  struct join_task {
    std::size_t number;
    std::size_t buffer;
    block_table table;
    std::optional<record_writer> run;
    std::uint64_t total = 0;
  };

  // As many partitions at once as the tables' share holds blocks of the
  // largest partition, one a thread at most.
  std::size_t task_count(const std::vector<partition_files>& right_parts) const {
    std::uint64_t largest_block = 1;
    for (const partition_files& part : right_parts) {
      largest_block =
          std::max(largest_block, std::min(block_rows_, part.main->words() / right_width()));
    }
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(table_bytes_ / (largest_block * row_bytes_), 1,
                                  std::min(threads_.size(), right_parts.size())));
  }

  // Each partition, a block at a time, the partitions shared out among the
  // threads; the matches into `runs` (when the target keeps rows) and their
  // count returned. A partition's files are freed once it is joined.
  std::uint64_t join_partitions(std::vector<partition_files>& right_parts,
                                std::vector<partition_files>& left_parts, const row_target& target,
                                match_runs& runs) {
    const std::size_t partitions = right_parts.size();
    runs.of_partition.resize(partitions);
    const std::size_t tasks = task_count(right_parts);
    runs.files.resize(tasks);
    const bool keeping = target.keeps_rows();
    if (keeping) {
      for (auto& file : runs.files) file = space_.new_file();
    }
    std::vector<std::uint64_t> totals(tasks, 0);
    const std::size_t task_buffer =
        buffer_bytes(memory_plan::task_buffers.of(buffer_share_) / tasks);
    threads_.run(tasks, [&](std::size_t number) {
      join_task task{
          number, task_buffer, block_table(plan_.right.key.size(), plan_.right.kept.size()), {}, 0};
      if (keeping) {
        task.run.emplace(*runs.files[number], run_width(), task_buffer,
                         left_.row_count + right_.row_count);
      }
      for (std::size_t part = number; part < partitions; part += tasks) {
        if (left_parts[part].main->words() == 0) continue;
        join_partition(task, right_parts[part], left_parts[part], runs, part);
        right_parts[part] = {};
        left_parts[part] = {};
      }
      totals[number] = task.total;
    });
    std::uint64_t total = 0;
    for (const std::uint64_t count : totals) total = add_rows(total, count);
    return total;
  }

  // One partition, its right rows a block at a time, each block's matches
  // one run.
  void join_partition(join_task& task, const partition_files& right_files,
                      const partition_files& left_files, match_runs& runs, std::size_t part) {
    const std::size_t key_width = plan_.right.key.size();
    const std::uint64_t part_rows = right_files.main->words() / right_width();
    partition_reader right_rows(right_files, right_width(), key_width, task.buffer);
    partition_reader left_rows(left_files, 1, key_width, task.buffer);
    for (std::uint64_t taken = 0; taken < part_rows;) {
      taken += load_block(task.table, right_rows, part_rows - taken);
      const spill_file* matches = runs.files[task.number].get();
      const std::uint64_t begin = task.run ? matches->words() : 0;
      std::vector<std::uint64_t> cuts = probe_block(task, left_rows, part, begin);
      if (task.run) {
        task.run->flush();
        runs.of_partition[part].push_back({task.number, begin, matches->words(), std::move(cuts)});
      }
    }
  }

  // The next block of a partition's right rows, at most block_rows_ of the
  // `left` still to take, into `table` and grouped; returns its rows.
  std::size_t load_block(block_table& table, partition_reader& right_rows, std::uint64_t left) {
    const std::size_t key_width = plan_.right.key.size();
    table.clear();
    table.reserve(static_cast<std::size_t>(std::min(block_rows_, left)));
    while (table.rows() < block_rows_) {
      const value_ref* key = nullptr;
      const std::uint64_t* record = right_rows.next(key);
      if (record == nullptr) break;
      std::uint64_t* entry = table.add();
      entry[0] = record[0];
      if (key != nullptr) std::copy(key, key + key_width, entry + 1);
      std::copy(record + 1, record + right_width(), entry + 1 + key_width);
    }
    table.build(space_);
    return table.rows();
  }

  // The partition's left rows looked up in the block, in order; each match
  // counted and, when there is a run (from word `begin` of its file),
  // written to it as the left row's place in its partition and the right
  // row's kept references. Returns where each chunk's matches start in the
  // run, and its end (none without a run).
  std::vector<std::uint64_t> probe_block(join_task& task, partition_reader& left_rows,
                                         std::size_t part, std::uint64_t begin) {
    const std::size_t kept_width = plan_.right.kept.size();
    const std::size_t chunks = task.run ? chunk_places_.size() : 0;
    std::vector<std::uint64_t> cuts;
    cuts.reserve(chunks + 1);
    std::uint64_t at = begin;
    left_rows.rewind();
    const value_ref* key = nullptr;
    for (std::uint64_t place = 0; const std::uint64_t* left = left_rows.next(key); ++place) {
      while (cuts.size() < chunks && chunk_places_[cuts.size()][part] <= place) cuts.push_back(at);
      for (std::uint32_t row = task.table.first_row(space_, left[0], key); row != block_table::none;
           row = task.table.next_row(row)) {
        task.total = add_rows(task.total, 1);
        if (!task.run) continue;
        std::uint64_t* match = task.run->next();
        match[0] = place;
        std::copy(task.table.kept_of(row), task.table.kept_of(row) + kept_width, match + 1);
        at += run_width();
      }
    }
    while (cuts.size() < chunks + (task.run ? 1 : 0)) cuts.push_back(at);
    return cuts;
  }

  // The left rows in order, each with its matches from its partition's
  // runs, block after block, handed to `target`: in chunks on every thread
  // when the target takes parts and the memory holds the readers of two.
  void merge_runs(const match_runs& runs, const spill_file& left_partitions, row_target& target) {
    const std::size_t partitions = runs.of_partition.size();
    std::size_t open_runs = 0;
    for (const auto& part_runs : runs.of_partition) open_runs += part_runs.size();
    // The tables are gone by now: their share and half the buffers' share.
    const std::uint64_t merge_bytes =
        table_bytes_ + memory_plan::partition_writers.of(buffer_share_);
    const std::uint64_t least_run_bytes = run_width() * sizeof(std::uint64_t);
    if (open_runs * least_run_bytes > merge_bytes) {
      throw budget_too_small(space_.budget().bytes,
                             space_.budget().bytes - merge_bytes + 2 * open_runs * least_run_bytes);
    }
    if (target.takes_parts() &&
        merge_in_parts(runs, open_runs, left_partitions, target, merge_bytes)) {
      return;
    }
    // Of what the runs' least buffers leave, up to half goes to the target
    // (a written result holds rounds of rows, formatted on every thread).
    const std::uint64_t target_bytes =
        target.use_memory(std::min(merge_bytes - open_runs * least_run_bytes, merge_bytes / 2));
    const std::size_t run_buffer = static_cast<std::size_t>(std::clamp<std::uint64_t>(
        (merge_bytes - target_bytes) / std::max<std::size_t>(open_runs, 1), least_run_bytes,
        mebibyte));
    std::vector<std::vector<record_reader>> readers =
        run_readers(runs, run_buffer, [](const word_range& range) {
          return std::pair{range.begin, range.end};
        });
    record_reader left_rows(*left_.rows, left_.width(),
                            buffer_bytes(memory_plan::merge_reader.of(buffer_share_)));
    record_reader numbers(left_partitions, 1,
                          buffer_bytes(memory_plan::merge_reader.of(buffer_share_)));
    std::vector<std::uint64_t> places(partitions, 0);
    merge_rows(readers, left_rows, numbers, places, 0, target);
  }

  // The merge in chunks of left rows, as many at once as `merge_bytes`
  // holds the readers of (the `open_runs` runs' at twice their least, one chunk
  // a thread at most), each chunk's rows into the part of the target that
  // starts at its first result row (the runs' cuts count them). False, with
  // nothing done, when that is fewer than two.
  bool merge_in_parts(const match_runs& runs, std::size_t open_runs,
                      const spill_file& left_partitions, row_target& target,
                      std::uint64_t merge_bytes) {
    const std::size_t chunks = chunk_places_.size();
    const std::uint64_t least_task =
        2 * (open_runs * run_width() * sizeof(std::uint64_t) + 3 * buffer_bytes(0));
    const auto tasks = static_cast<std::size_t>(std::min<std::uint64_t>(
        merge_bytes / least_task, std::min<std::size_t>(threads_.size(), chunks)));
    if (tasks < 2) return false;
    const std::uint64_t task_bytes = merge_bytes / tasks;
    const auto run_buffer = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(task_bytes / 2 / std::max<std::size_t>(open_runs, 1),
                                  run_width() * sizeof(std::uint64_t), mebibyte));
    const std::size_t row_buffer = buffer_bytes(task_bytes / 8);
    std::vector<std::uint64_t> first_rows(chunks + 1, 0);
    for (const auto& part_runs : runs.of_partition) {
      for (const word_range& range : part_runs) {
        for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
          first_rows[chunk + 1] += (range.cuts[chunk + 1] - range.cuts[chunk]) / run_width();
        }
      }
    }
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) first_rows[chunk + 1] += first_rows[chunk];
    threads_.run(chunks, [&](std::size_t chunk) {
      std::vector<std::vector<record_reader>> readers =
          run_readers(runs, run_buffer, [chunk](const word_range& range) {
            return std::pair{range.cuts[chunk], range.cuts[chunk + 1]};
          });
      const std::uint64_t first = chunk * chunk_rows_;
      const std::uint64_t end = std::min(left_.row_count, first + chunk_rows_);
      record_reader left_rows(*left_.rows, left_.width(), row_buffer, first * left_.width(),
                              end * left_.width());
      record_reader numbers(left_partitions, 1, row_buffer, first / numbers_per_word,
                            (end + numbers_per_word - 1) / numbers_per_word);
      std::vector<std::uint64_t> places = chunk_places_[chunk];
      const std::unique_ptr<row_target> part =
          target.part(first_rows[chunk], first_rows[chunk + 1] - first_rows[chunk], row_buffer);
      merge_rows(readers, left_rows, numbers, places, first, *part);
      part->flush();
    });
    target.parts_taken(first_rows[chunks]);
    return true;
  }

  // A reader of each partition's runs, over the words `words(range)` gives
  // of each, with a buffer of `buffer` bytes.
  template <typename words_function>
  std::vector<std::vector<record_reader>> run_readers(const match_runs& runs, std::size_t buffer,
                                                      words_function&& words) const {
    std::vector<std::vector<record_reader>> readers(runs.of_partition.size());
    for (std::size_t part = 0; part < readers.size(); ++part) {
      for (const word_range& range : runs.of_partition[part]) {
        const auto [begin, end] = words(range);
        readers[part].emplace_back(*runs.files[range.file], run_width(), buffer, begin, end);
      }
    }
    return readers;
  }

  // The left rows of `left_rows`, the first of them row `row_number`, each
  // with its matches from its partition's `readers`, handed to `target`;
  // `places` holds each partition's place of the next left row.
  void merge_rows(std::vector<std::vector<record_reader>>& readers, record_reader& left_rows,
                  record_reader& numbers, std::vector<std::uint64_t>& places,
                  std::uint64_t row_number, row_target& target) {
    std::uint64_t packed = 0;
    for (; const value_ref* left = left_rows.next(); ++row_number) {
      if (row_number % numbers_per_word == 0) packed = *numbers.next();
      const auto part = static_cast<std::size_t>(
          (packed >> (number_bits * (row_number % numbers_per_word))) & number_mask);
      const std::uint64_t place = places[part]++;
      for (record_reader& reader : readers[part]) {
        while (const std::uint64_t* match = reader.peek()) {
          if (match[0] != place) break;
          target.row(left, match + 1);
          reader.next();
        }
      }
    }
  }

  // A right partition's record: the key word and the kept references; a
  // match's: the left row's place and the kept references.
  std::size_t right_width() const { return 1 + plan_.right.kept.size(); }
  std::size_t run_width() const { return 1 + plan_.right.kept.size(); }

  spill_space& space_;
  const spilled_relation& left_;
  const spilled_relation& right_;
  join_plan plan_;
  workers& threads_;
  std::uint64_t table_bytes_ = 0;
  std::uint64_t row_bytes_ = 0;
  std::uint64_t buffer_share_ = 0;
  std::uint64_t block_rows_ = 0;
  std::size_t part_width_ = 0;
  std::vector<std::string_view> values_;
  std::uint64_t chunk_rows_ = 1;
  // Each chunk's first place in every partition.
  std::vector<std::vector<std::uint64_t>> chunk_places_;
};

}  // namespace

spilled_relation spill_join(spill_space& space, const spilled_relation& left,
                            const spilled_relation& right, workers& threads) {
  spilling_join join(space, left, right, threads);
  return stored_result(space, join.plan(), left.row_count + right.row_count,
                       [&](row_target& rows) { join.run(rows); });
}

void spill_write_join(spill_space& space, const spilled_relation& left,
                      const spilled_relation& right, output_buffer& out, workers& threads,
                      const table_layout& layout) {
  spilling_join join(space, left, right, threads);
  write_result(space, join.plan(), out, layout, threads, [&](row_target& rows) { join.run(rows); });
}

std::uint64_t spill_count_join(spill_space& space, const spilled_relation& left,
                               const spilled_relation& right, workers& threads) {
  spilling_join join(space, left, right, threads);
  counted_rows counted;
  return join.run(counted);
}

}  // namespace natjoin
