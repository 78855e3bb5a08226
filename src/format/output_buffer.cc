#include "format/output_buffer.h"

#include <algorithm>

#include "os/large_allocator.h"

namespace natjoin {

output_buffer::output_buffer(output_sink& sink, std::size_t capacity)
    : sink_(sink), capacity_(capacity > 0 ? capacity : 1) {
  buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
}

void output_buffer::flush() {
  if (used_ == 0) return;
  // Empty the buffer first: if the sink throws, nothing is handed over twice.
  const std::size_t used = used_;
  used_ = 0;
  sink_.write(std::string_view(buffer_.get(), used));
}

void output_buffer::append_slow(std::string_view bytes) {
  flush();
  if (bytes.size() >= capacity_) {
    // A text larger than the buffer goes straight to the sink.
    sink_.write(bytes);
    return;
  }
  std::memcpy(buffer_.get(), bytes.data(), bytes.size());
  used_ = bytes.size();
}

growing_buffer::~growing_buffer() {
  if (bytes_ != nullptr) large_allocator<char>().deallocate(bytes_, capacity_);
}

void growing_buffer::grow(std::size_t more) {
  const std::size_t capacity =
      std::max(capacity_ * 2, std::max<std::size_t>(used_ + more, std::size_t{64} << 10));
  char* const grown = large_allocator<char>().allocate(capacity);
  if (used_ != 0) std::memcpy(grown, bytes_, used_);
  if (bytes_ != nullptr) large_allocator<char>().deallocate(bytes_, capacity_);
  bytes_ = grown;
  capacity_ = capacity;
}

}  // namespace natjoin
