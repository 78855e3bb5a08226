// Joins larger than memory: relations and running results kept on disk as
// rows of value references, and joins that split both operands by their
// keys' hash into partitions, join one partition (or one block of a
// partition) at a time within the memory budget, and bring the matches back
// into the result's order on the way out.
//
// A value on disk is a 64-bit reference into the input, which stays mapped
// for the whole run: the address where the value starts, its end found again
// by the rule that cut it (format/cut.h); or, with the top bit set, its number
// among the few values kept whole in memory (those of 4 KiB or more, the one
// that ends the input, the empty texts made up for missing values), each
// kept once however many rows carry it. A row is
// its references in attribute-name order, so a row of any relation or
// result costs 8 bytes per attribute, whatever its values' lengths.
//
// Order: each partition's matches come in left row order and, within a left
// row, in ascending right row order (the blocks of a partition are taken in
// right row order). Every left row lies in one partition, so walking the left
// rows in order and taking each one's matches from its partition's runs
// gives the order of a nested loop over left and then right rows: the same
// bytes as a join in memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "format/cut.h"
#include "format/mytype.h"
#include "format/output_buffer.h"
#include "format/row_sink.h"
#include "os/large_allocator.h"
#include "os/temp_dir.h"
#include "format/text_column.h"
#include "common/workers.h"

namespace natjoin {

using value_ref = std::uint64_t;

// The memory a run may take beyond its mapped input, and how spilling is
// tuned. block_rows, when not 0, is a knob for tests: every relation is kept
// on disk and every join spills, in blocks of at most that many rows.
struct memory_budget {
  std::uint64_t bytes = std::uint64_t{1} << 62;
  std::size_t block_rows = 0;
  std::string temp_parent = "/tmp";
};

// The smallest budget a run takes: its buffers.
inline constexpr std::uint64_t least_budget = std::uint64_t{2} << 20;

// The budget cannot hold even the buffers and one block of a join.
class budget_too_small : public std::runtime_error {
 public:
  budget_too_small(std::uint64_t budget, std::uint64_t needed);
  std::uint64_t budget;
  std::uint64_t needed;
};

// `bytes` as the shortest size text that reads back to the same number:
// "512M", "1536K", "1000".
std::string size_text(std::uint64_t bytes);
// The number of bytes a size text gives: digits, then optionally one of K, M,
// G or T (powers of 1024); false when `text` is not one or overflows.
bool parse_size(std::string_view text, std::uint64_t& bytes);

class spill_file;

// What spilling shares across a run: the budget, the values kept whole, the
// temporary directory (made on first use) and the bytes written to it.
class spill_space {
 public:
  explicit spill_space(memory_budget budget);
  ~spill_space();
  spill_space(const spill_space&) = delete;
  spill_space& operator=(const spill_space&) = delete;

  const memory_budget& budget() const { return budget_; }
  // The bytes of the budget left for a join's tables and buffers once the
  // run's fixed buffers are taken.
  std::uint64_t working_bytes() const;

  // The reference of a value cut from a row line (its end is found again),
  // of any other value, and the value of a reference.
  static value_ref cut_ref(const char* start) {
    return static_cast<value_ref>(reinterpret_cast<std::uintptr_t>(start));
  }
  // Where a cut value starts in the input, or null for a value kept whole.
  static const char* cut_start(value_ref ref) {
    return ref & kept_flag ? nullptr
                           : reinterpret_cast<const char*>(static_cast<std::uintptr_t>(ref));
  }
  value_ref keep_ref(std::string_view value);
  std::string_view value(value_ref ref) const {
    if (const char* start = cut_start(ref)) return cut_value(start);
    return kept_value(ref);
  }
  // Writes the value of a reference to `out`: a cut value is copied eight
  // bytes at a time as its end is looked for, in one pass.
  void write_value(value_ref ref, output_buffer& out) const {
    const char* start = cut_start(ref);
    if (start == nullptr) return out.append(kept_value(ref));
    out.append_with(cut_copy_room(longest_cut), [start](char* to) { return cut_copy(start, to); });
  }
  // Whether a value of `length` bytes, cut from a row line and ended by a
  // separator, may be kept by its start alone.
  static bool cuttable(std::size_t length) { return found_again(length); }

  std::unique_ptr<spill_file> new_file();
  std::uint64_t bytes_written() const { return bytes_written_; }
  // From any thread.
  void count_written(std::uint64_t bytes) { bytes_written_ += bytes; }

 private:
  static constexpr value_ref kept_flag = value_ref{1} << 63;
  // The bytes the values kept whole and their index take.
  std::uint64_t kept_bytes() const;
  static std::size_t kept_slot(const char* start, std::size_t slots);
  std::string_view kept_value(value_ref ref) const {
    return kept_[static_cast<std::size_t>(ref & ~kept_flag)];
  }
  memory_budget budget_;
  std::vector<std::string_view> kept_;
  // Numbers of kept values by where they start (0: a free slot).
  std::vector<std::uint32_t> kept_index_;
  std::unique_ptr<temp_directory> directory_;
  std::atomic<std::uint64_t> bytes_written_ = 0;
};

// A temporary file of 64-bit words, written once from its start and then
// read by any number of readers. It is gone from the directory as soon as it
// is made, and its space is freed when it is destroyed.
class spill_file {
 public:
  spill_file(spill_space& space, int descriptor, std::string path);
  ~spill_file();
  spill_file(const spill_file&) = delete;
  spill_file& operator=(const spill_file&) = delete;

  std::uint64_t words() const { return words_; }
  // Writes `count` words at the end.
  void write(const std::uint64_t* words, std::size_t count);
  // Reads `count` words from word `at`.
  void read(std::uint64_t at, std::uint64_t* words, std::size_t count) const;

 private:
  spill_space& space_;
  int descriptor_;
  std::string path_;
  std::uint64_t words_ = 0;
};

// Appends records of a fixed number of words to a spill_file through a
// buffer of its own.
class record_writer {
 public:
  // The buffer takes `buffer_bytes`, or less when `expected` records (a
  // guess) need less.
  record_writer(spill_file& file, std::size_t width, std::size_t buffer_bytes,
                std::uint64_t expected = ~std::uint64_t{0});
  ~record_writer() = default;
  record_writer(const record_writer&) = delete;
  record_writer& operator=(const record_writer&) = delete;
  record_writer(record_writer&&) = default;

  // The next record's words, to be filled by the caller.
  std::uint64_t* next() {
    if (used_ + width_ > buffer_.size()) make_room();
    std::uint64_t* record = buffer_.data() + used_;
    used_ += width_;
    return record;
  }
  void flush();

 private:
  void make_room();

  spill_file* file_;
  std::size_t width_;
  std::size_t most_words_;
  std::vector<std::uint64_t, large_allocator<std::uint64_t>> buffer_;
  std::size_t used_ = 0;
};

// Reads the records of a spill_file in order, or those of the words [begin,
// end) of it, through a buffer of its own.
class record_reader {
 public:
  record_reader(const spill_file& file, std::size_t width, std::size_t buffer_bytes,
                std::uint64_t begin = 0, std::uint64_t end = ~std::uint64_t{0});

  // The next record, or null at the end; valid until the next call.
  const std::uint64_t* next() {
    if (at_ == filled_ && !refill()) return nullptr;
    const std::uint64_t* record = buffer_.data() + at_;
    at_ += width_;
    return record;
  }
  // The record next would give, without taking it.
  const std::uint64_t* peek() {
    if (at_ == filled_ && !refill()) return nullptr;
    return buffer_.data() + at_;
  }
  void rewind() {
    position_ = begin_;
    at_ = filled_ = 0;
  }

 private:
  bool refill();

  const spill_file* file_;
  std::size_t width_;
  std::vector<std::uint64_t, large_allocator<std::uint64_t>> buffer_;
  std::uint64_t begin_;
  std::uint64_t end_;
  std::uint64_t position_;
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
};

struct right_partitions;

// A relation or running result on disk: its name and attributes in memory,
// its rows as records of references, one per attribute in name order. A
// relation read to be joined with a running result known by then is instead
// split by its key into the partitions of that join as it is read
// (`partitioned`, and no `rows`): it is only ever that join's right operand.
struct spilled_relation {
  std::string name;
  attribute_map attributes;
  std::unique_ptr<spill_file> rows;
  std::shared_ptr<right_partitions> partitioned;
  std::uint64_t row_count = 0;

  std::size_t width() const { return attributes.size(); }
};

// The rows of `relation` moved to disk; the record keeps its name and
// attributes and loses its columns.
spilled_relation spill_relation(spill_space& space, mytype& relation);

// The rows of a relation being read go to disk from the row the reader
// reached when the relation outgrew its share of the budget: a row_sink that
// keeps rows in the columns, as the default does, until then.
//
// `joined_with`, when not null, holds the attributes of the running result
// the relation is to be joined with: with common attributes, its rows go
// straight into that join's partitions.
class row_spill : public row_sink {
 public:
  row_spill(spill_space& space, std::uint64_t memory_bytes,
            const attribute_map* joined_with = nullptr);
  ~row_spill() override;

  // Keeps the rows in the columns until they outgrow the share of memory,
  // then moves them to disk and takes the rest there. With the knob for
  // tests set, every relation goes to disk from its first row.
  void take(mytype& record, std::span<text_column* const> columns, row_cursor& rows) override;

  bool started() const { return writer_ != nullptr || splitter_ != nullptr; }
  // The relation on disk once read (its name and attributes from `record`).
  spilled_relation finish(mytype& record);

 private:
  class splitter;

  bool spill_at_once() const { return space_.budget().block_rows != 0; }
  bool too_large(std::uint64_t bytes) const { return bytes > memory_bytes_; }
  // Moves the rows read so far to disk; the rest come through take.
  void to_disk(mytype& record);
  void end_row();

  spill_space& space_;
  std::uint64_t memory_bytes_;
  const attribute_map* joined_with_;
  spilled_relation spilled_;
  std::unique_ptr<record_writer> writer_;
  std::unique_ptr<splitter> splitter_;
  std::vector<value_ref> row_;
};

// Writes a relation on disk as write_relation writes one in memory, under
// `name`.
void write_spilled(spill_space& space, const spilled_relation& relation, std::string_view name,
                   output_buffer& out);

// The natural join of two relations on disk, with the rows, attributes and
// order of mytype::join, as a relation on disk named "result".
//
// The partitions are joined on every thread of `threads`; the result does not
// depend on their number.
spilled_relation spill_join(spill_space& space, const spilled_relation& left,
                            const spilled_relation& right, workers& threads);
// The same join written to `out` as mytype::write_join writes it.
void spill_write_join(spill_space& space, const spilled_relation& left,
                      const spilled_relation& right, output_buffer& out, workers& threads);
// The number of its rows, as mytype::count_join counts them.
std::uint64_t spill_count_join(spill_space& space, const spilled_relation& left,
                               const spilled_relation& right, workers& threads);

}  // namespace natjoin
