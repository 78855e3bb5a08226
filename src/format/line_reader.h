// Cuts an input held in memory into lines, with the end-of-input contract of a
// text stream: once the end is reached, reading stops for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "os/input_bytes.h"

namespace natjoin {

class line_reader {
 public:
  // `input` is the whole input; every line handed out is a view into its
  // bytes, and records that keep such views hold its storage.
  explicit line_reader(input_bytes input) : input_(std::move(input)), bytes_(input_.view()) {}

  // Reads the next line into `line` and returns true. A line ends at a line
  // feed, which is consumed and not kept; a carriage return right before it is
  // dropped too, and so is one that ends an input without a final line feed.
  //
  // Once at_end() is true, returns false and leaves `line` as it was: so
  // reading "a" gives "a" and then nothing; reading "a\n" gives "a", then the
  // empty text (which reaches the end), then nothing; an empty input gives the
  // empty text once.
  bool read(std::string_view& line);

  // Moves past `lines` whole lines, `bytes` bytes in all, each ended by a
  // line feed, as that many reads would.
  void skip_lines(std::size_t bytes, std::uint64_t lines) {
    position_ += bytes;
    lines_read_ += lines;
    if (lines > 0) line_feed_follows_ = true;
  }

  // True once a read has taken the last byte of an input without a final line
  // feed, or has found no byte left at all.
  bool at_end() const { return at_end_; }

  // True when the line last read was ended by a line feed: the bytes that
  // follow it, up to and including that line feed, are part of the input.
  bool line_feed_follows() const { return line_feed_follows_; }

  // The bytes read so far.
  std::size_t position() const { return position_; }
  // The bytes not read yet.
  std::string_view unread() const { return bytes_.substr(position_); }

  // The number of reads that returned a line: the number of the line last
  // read, counted from 1 (the empty text at the end of an input that ends
  // in a line feed counts as a line of its own).
  std::uint64_t lines_read() const { return lines_read_; }

  const std::shared_ptr<const void>& storage() const { return input_.storage(); }
  bool padded() const { return input_.padded(); }

 private:
  input_bytes input_;
  std::string_view bytes_;
  std::size_t position_ = 0;
  std::uint64_t lines_read_ = 0;
  bool at_end_ = false;
  bool line_feed_follows_ = false;
};

}  // namespace natjoin
