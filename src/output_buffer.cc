#include "output_buffer.h"

#include <algorithm>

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

void growing_buffer::grow(std::size_t more) {
  const std::size_t capacity = std::max(capacity_ * 2, std::max<std::size_t>(used_ + more, 4096));
  auto grown = std::make_unique_for_overwrite<char[]>(capacity);
  if (used_ != 0) std::memcpy(grown.get(), bytes_.get(), used_);
  bytes_ = std::move(grown);
  capacity_ = capacity;
}

}  // namespace natjoin
