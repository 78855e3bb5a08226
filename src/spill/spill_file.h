// Temporary files of 64-bit words, and the buffered writer and reader of
// their records: everything on disk (relations, partitions, runs of
// matches) is records of a fixed number of words in one of these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os/large_allocator.h"
#include "spill/temp_files.h"

namespace natjoin {

// A temporary file of 64-bit words, written once from its start and then
// read by any number of readers. It is gone from the directory as soon as it
// is made, and its space is freed when it is destroyed. A failed write or
// read throws file_error naming the file and the reason. The bytes it writes
// are counted in the temp_files that made it.
class spill_file {
 public:
  spill_file(temp_files& files, int descriptor, std::string path);
  ~spill_file();
  spill_file(const spill_file&) = delete;
  spill_file& operator=(const spill_file&) = delete;

  std::uint64_t words() const { return words_; }
  // Writes `count` words at the end.
  void write(const std::uint64_t* words, std::size_t count);
  // Makes the file `words` words long, for writers that each fill a range
  // of it (write_at) from a thread of their own.
  void extend(std::uint64_t words);
  // Writes `count` words from word `at`, within the file's length; from any
  // thread, for a range no other writer writes.
  void write_at(std::uint64_t at, const std::uint64_t* words, std::size_t count);
  // Reads `count` words from word `at`.
  void read(std::uint64_t at, std::uint64_t* words, std::size_t count) const;

 private:
  temp_files& files_;
  int descriptor_;
  std::string path_;
  std::uint64_t words_ = 0;
};

// Appends records of a fixed number of words to a spill_file through a
// buffer of its own.
class record_writer {
 public:
  // The buffer takes `buffer` bytes, or less when `expected` records (a
  // guess) need less.
  record_writer(spill_file& file, std::size_t width, std::size_t buffer,
                std::uint64_t expected = ~std::uint64_t{0});
  // The same writer filling the file's range from word `at` (write_at), its
  // `expected` records exactly, on any thread.
  record_writer(spill_file& file, std::size_t width, std::size_t buffer, std::uint64_t expected,
                std::uint64_t at);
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

  static constexpr std::uint64_t at_the_end = ~std::uint64_t{0};

  spill_file* file_;
  std::size_t width_;
  std::size_t most_words_;
  std::vector<std::uint64_t, large_allocator<std::uint64_t>> buffer_;
  std::size_t used_ = 0;
  // Where the next flush writes, or at_the_end to append.
  std::uint64_t at_ = at_the_end;
};

// Reads the records of a spill_file in order, or those of the words [begin,
// end) of it, through a buffer of its own.
class record_reader {
 public:
  record_reader(const spill_file& file, std::size_t width, std::size_t buffer,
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
  // The records next would give from here to the end of the buffer (at
  // least one), taken at once; `count` is set to their number, and to 0 with
  // null at the end. Valid until the next call.
  const std::uint64_t* next_buffered(std::size_t& count) {
    count = 0;
    if (at_ == filled_ && !refill()) return nullptr;
    const std::uint64_t* records = buffer_.data() + at_;
    count = (filled_ - at_) / width_;
    at_ = filled_;
    return records;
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

}  // namespace natjoin
