/*
 * Moves fixed-width records of 64-bit words between memory and a temporary file, passing a
 * position with every read and write. A writer collects records in its buffer and hands them on
 * when it is full; a reader refills its own buffer from a position it keeps itself. Readers stop
 * at the file's word count, so appending or extend must have raised it first. A writer's last
 * records need an explicit flush, since destroying it does not write them.
 */
#include "spill/spill_file.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "os/file_error.h"
#include "os/files.h"

namespace natjoin {

spill_file::spill_file(temp_files& files, int descriptor, std::string path)
    : files_(files), descriptor_(descriptor), path_(std::move(path)) {}

spill_file::~spill_file() { close_descriptor(descriptor_); }

void spill_file::write(const std::uint64_t* words, std::size_t count) {
  write_at(words_, words, count);
  // Advanced only once the write succeeded, so a throw leaves the length as it was.
  words_ += count;
}

// Only raises the count, and writes nothing; a later append would start after the new length.
void spill_file::extend(std::uint64_t words) { words_ = std::max(words_, words); }

void spill_file::write_at(std::uint64_t at, const std::uint64_t* words, std::size_t count) {
  const std::size_t bytes = count * sizeof(std::uint64_t);
  if (const int error = natjoin::write_at(descriptor_, words, bytes, at * sizeof(std::uint64_t));
      error != 0) {
    throw file_error("cannot write temporary file '" + path_ + "': " + std::strerror(error));
  }
  files_.count_written(bytes);
}

void spill_file::read(std::uint64_t at, std::uint64_t* words, std::size_t count) const {
  if (const int error =
          read_at(descriptor_, words, count * sizeof(std::uint64_t), at * sizeof(std::uint64_t));
      error != 0) {
    throw file_error("cannot read temporary file '" + path_ + "': " + std::strerror(error));
  }
}

record_writer::record_writer(spill_file& file, std::size_t width, std::size_t bytes,
                             std::uint64_t expected)
    : file_(&file), width_(std::max<std::size_t>(width, 1)) {
  // A few records more than the guess; without one (the largest number),
  // as many as the bytes hold.
  constexpr std::uint64_t no_guess = ~std::uint64_t{0};
  // Adding 16 to the largest number would wrap round to 15 and leave a tiny buffer, so guesses
  // that near the top count as none.
  const std::uint64_t wanted = expected > no_guess - 16 ? no_guess : expected + 16;
  // At least one record, even if wider than `bytes`; 64 KiB at width 2 gives at most 4096.
  const std::size_t records = static_cast<std::size_t>(std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(bytes / sizeof(std::uint64_t) / width_, wanted)));
  most_words_ = records * width_;
  // The buffer starts small and grows to its size as records come, so that
  // a file that gets few costs little.
  buffer_.resize(std::min(most_words_, std::max<std::size_t>(width_, 512)));
}

record_writer::record_writer(spill_file& file, std::size_t width, std::size_t buffer,
                             std::uint64_t expected, std::uint64_t at)
    : record_writer(file, width, buffer, expected) {
  at_ = at;
}

void record_writer::flush() {
  if (used_ == 0) return;
  if (at_ == at_the_end) {
    file_->write(buffer_.data(), used_);
  } else {
    file_->write_at(at_, buffer_.data(), used_);
    at_ += used_;
  }
  used_ = 0;
}

void record_writer::make_room() {
  if (buffer_.size() < most_words_) {
    // Doubles, rounded to whole records plus one: 512 words at width 3 become 1026. Flushing
    // starts only at full size.
    buffer_.resize(std::min(most_words_, buffer_.size() * 2 / width_ * width_ + width_));
    if (used_ + width_ <= buffer_.size()) return;
  }
  flush();
}

record_reader::record_reader(const spill_file& file, std::size_t width, std::size_t bytes,
                             std::uint64_t begin, std::uint64_t end)
    : file_(&file),
      width_(std::max<std::size_t>(width, 1)),
      begin_(begin),
      end_(end),
      position_(begin) {
  // No larger than what there is to read.
  const std::uint64_t words = std::min(end, file.words()) - std::min(begin, file.words());
  const std::size_t records = static_cast<std::size_t>(std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(bytes / sizeof(std::uint64_t) / width_, words / width_)));
  buffer_.resize(records * width_);
}

bool record_reader::refill() {
  // The file's length is looked up at each refill, so words appended since the last one are seen.
  const std::uint64_t left = std::min(end_, file_->words()) - position_;
  if (left == 0) return false;
  // The buffer holds whole records, so none is split between refills: 15 words through a buffer of
  // 6 come as 6, 6 and 3.
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
  file_->read(position_, buffer_.data(), count);
  position_ += count;
  at_ = 0;
  filled_ = count;
  return true;
}

}  // namespace natjoin
