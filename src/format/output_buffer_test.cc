#include "format/output_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace natjoin {
namespace {

// Records each block the buffer hands over.
class block_sink : public output_sink {
 public:
  void write(std::string_view bytes) override { blocks.emplace_back(bytes); }
  std::vector<std::string> blocks;
};

class failing_sink : public output_sink {
 public:
  void write(std::string_view) override { throw std::runtime_error("disk full"); }
};

TEST(output_buffer, hands_over_only_full_buffers_and_on_flush) {
  block_sink sink;
  output_buffer out(sink, 4);
  out.append("ab");
  out.put('c');
  EXPECT_TRUE(sink.blocks.empty());
  out.append("de");  // does not fit: the first three bytes go first
  out.put('f');
  out.put('g');
  out.put('h');
  out.put('i');  // the buffer is full before this byte
  out.flush();
  out.flush();  // nothing left: no empty block
  EXPECT_EQ((std::vector<std::string>{"abc", "defg", "hi"}), sink.blocks);
}

TEST(output_buffer, a_text_larger_than_the_buffer_goes_straight_through) {
  block_sink sink;
  output_buffer out(sink, 4);
  out.append("x");
  out.append("0123456789");
  out.append("y");
  out.flush();
  EXPECT_EQ((std::vector<std::string>{"x", "0123456789", "y"}), sink.blocks);
}

TEST(output_buffer, nothing_is_written_without_flush) {
  block_sink sink;
  {
    output_buffer out(sink, 16);
    out.append("lost");
  }
  EXPECT_TRUE(sink.blocks.empty());
}

TEST(output_buffer, a_failed_flush_does_not_hand_the_bytes_over_again) {
  failing_sink failing;
  output_buffer out(failing, 4);
  out.append("abc");
  EXPECT_THROW(out.flush(), std::runtime_error);
  EXPECT_NO_THROW(out.flush());  // the failed bytes are gone, nothing is retried
}

// Bytes that stay where they are, written behind the caller or not: the
// sink gets the same blocks in the same order.
TEST(output_buffer, lasting_bytes_keep_their_place_written_behind_or_not) {
  const std::string lasting = "0123456789";
  for (const bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "written behind" : "written here");
    block_sink sink;
    output_buffer out(sink, 4);
    if (behind) out.write_behind();
    out.append("x");
    out.append_lasting(lasting);
    out.append_lasting("ab");  // shorter than the buffer: gathered
    out.append_lasting(lasting);
    out.put('y');
    out.append_lasting(lasting);
    out.append("0123456789z");
    out.flush();
    EXPECT_EQ((std::vector<std::string>{"x", lasting, "ab", lasting, "y", lasting, "0123456789z"}),
              sink.blocks);
  }
}

TEST(output_buffer, a_failed_write_behind_is_thrown_by_the_next_write) {
  failing_sink failing;
  output_buffer out(failing, 4);
  out.write_behind();
  EXPECT_NO_THROW(out.append_lasting("0123456789"));
  EXPECT_THROW(out.flush(), std::runtime_error);
  EXPECT_NO_THROW(out.flush());
}

}  // namespace
}  // namespace natjoin
