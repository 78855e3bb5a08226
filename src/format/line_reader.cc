#include "format/line_reader.h"

#include <cstring>

#include "format/text_format.h"

namespace natjoin {

bool line_reader::read(std::string_view& line) {
  if (at_end_) return false;
  const char* begin = bytes_.data() + position_;
  const std::size_t left = bytes_.size() - position_;
  const void* feed = left == 0 ? nullptr : std::memchr(begin, line_feed, left);
  std::size_t length;
  if (feed != nullptr) {
    length = static_cast<std::size_t>(static_cast<const char*>(feed) - begin);
    position_ += length + 1;
    line_feed_follows_ = true;
  } else {
    // The last line has no line feed, or nothing is left: either way this read
    // reaches the end, as a text stream's would.
    length = left;
    position_ = bytes_.size();
    at_end_ = true;
    line_feed_follows_ = false;
  }
  if (length > 0 && begin[length - 1] == carriage_return) --length;
  line = std::string_view(begin, length);
  ++lines_read_;
  return true;
}

}  // namespace natjoin
