// Output through one large buffer: bytes are gathered in memory and handed to
// a sink in big blocks, so writing a line costs a copy, not a system call.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "os/output_sink.h"

namespace natjoin {

// A buffer that grows as it is written; one part of an output that a thread
// formats while others format the parts beside it. Its memory comes from the
// large arrays' pages, which are reused from one part to the next.
class growing_buffer {
 public:
  growing_buffer() = default;
  growing_buffer(growing_buffer&& other) noexcept
      : bytes_(std::exchange(other.bytes_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        used_(std::exchange(other.used_, 0)) {}
  growing_buffer(const growing_buffer&) = delete;
  growing_buffer& operator=(const growing_buffer&) = delete;
  growing_buffer& operator=(growing_buffer&&) = delete;
  ~growing_buffer();

  void append(std::string_view bytes) {
    if (bytes.size() > capacity_ - used_) grow(bytes.size());
    if (!bytes.empty()) std::memcpy(bytes_ + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  void put(char byte) {
    if (used_ == capacity_) grow(1);
    bytes_[used_++] = byte;
  }
  // Appends bytes that copy(to) writes at `to` (at most `most` of them, of
  // which it keeps the number it returns).
  template <typename copy_function>
  void append_with(std::size_t most, copy_function&& copy) {
    if (most > capacity_ - used_) grow(most);
    used_ += copy(bytes_ + used_);
  }
  std::string_view view() const { return std::string_view(bytes_, used_); }
  void clear() { used_ = 0; }

 private:
  void grow(std::size_t more);

  char* bytes_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

class output_buffer {
 public:
  static constexpr std::size_t default_capacity = std::size_t{1} << 20;

  explicit output_buffer(output_sink& sink, std::size_t capacity = default_capacity);
  // Waits for a write behind the caller still going, and drops its failure.
  ~output_buffer();
  output_buffer(const output_buffer&) = delete;
  output_buffer& operator=(const output_buffer&) = delete;

  // Lets append_lasting hand its bytes to the sink on a thread of the
  // buffer's own, started on first use, while the caller goes on.
  void write_behind() { writes_behind_ = true; }
  // Appends bytes that stay where they are until the output is done (the
  // run's input). As append, unless writing behind is on and they fill the
  // buffer: then they are written behind the caller, and whatever goes to
  // the sink next waits for them (a failure to write them is thrown there).
  void append_lasting(std::string_view bytes);

  void append(std::string_view bytes) {
    if (bytes.size() <= capacity_ - used_) {
      if (!bytes.empty()) std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
    } else {
      append_slow(bytes);
    }
  }
  void put(char byte) {
    if (used_ == capacity_) flush();
    buffer_[used_++] = byte;
  }
  // As growing_buffer::append_with.
  template <typename copy_function>
  void append_with(std::size_t most, copy_function&& copy) {
    if (most > capacity_ - used_) flush();
    if (most <= capacity_) {
      used_ += copy(buffer_.get() + used_);
      return;
    }
    // A buffer smaller than one value: the value is made aside.
    growing_buffer aside;
    aside.append_with(most, copy);
    append(aside.view());
  }

  // Hands every gathered byte to the sink, once what is written behind is.
  // The destructor does not flush: bytes not flushed are dropped, so a
  // failed run cannot write on the way out.
  void flush();

 private:
  class behind;
  void append_slow(std::string_view bytes);
  // Waits for the bytes written behind, throwing the write's failure.
  void wait_behind();

  output_sink& sink_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  bool writes_behind_ = false;
  std::unique_ptr<behind> behind_;
};

}  // namespace natjoin
