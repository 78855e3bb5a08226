// The first look over a CSV or TSV input that lets its records be cut on
// every thread: a stretch of its bytes, 64 at a time, gives its count of `"`
// and of line feeds, and its first line feed at each parity of the `"` before
// it in the stretch. Once the counts of the stretches before it give the
// parity at its start, the stretch's first line feed outside quotes is known,
// and a record starts after it (the quote mask by prefix XOR, as simdjson
// finds its strings). Fields with a `"` that does not open or close a quoted
// part (`a"b`, `"a"b"`) make that parity wrong; the reader sees it when the
// records of the stretch before do not end there, and cuts the stretch again.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace natjoin {

inline constexpr std::size_t no_line_feed = ~std::size_t{0};

struct csv_stretch_look {
  std::size_t quotes = 0;
  std::size_t line_feeds = 0;
  // The offset in the stretch of its first line feed after an even (0) and
  // an odd (1) count of `"`, or no_line_feed.
  std::size_t first_line_feed[2] = {no_line_feed, no_line_feed};
};

namespace csv_look_detail {

// Bit i marks byte i of the 64 at `at` that is `byte`: SSE2 where the
// processor has it (every x86-64 one), a byte at a time elsewhere.
inline std::uint64_t byte_mask(const char* at, char byte) {
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(byte);
  std::uint64_t mask = 0;
  for (int block = 0; block < 4; ++block) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * block));
    mask |= static_cast<std::uint64_t>(
                static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted))))
            << (16 * block);
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (int index = 0; index < 64; ++index) {
    mask |= static_cast<std::uint64_t>(at[index] == byte) << index;
  }
  return mask;
#endif
}

// The marks in `marks`, counted in the word itself: std::popcount is a call
// where the processor's baseline has no instruction for it.
inline std::size_t count_marks(std::uint64_t marks) {
  marks -= (marks >> 1) & 0x5555555555555555ULL;
  marks = (marks & 0x3333333333333333ULL) + ((marks >> 2) & 0x3333333333333333ULL);
  marks = (marks + (marks >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  return static_cast<std::size_t>((marks * 0x0101010101010101ULL) >> 56);
}

// Bit i: the parity of the marks at bits 0 to i.
inline std::uint64_t prefix_xor(std::uint64_t marks) {
  for (int shift = 1; shift < 64; shift *= 2) marks ^= marks << shift;
  return marks;
}

}  // namespace csv_look_detail

inline constexpr std::size_t csv_block_bytes = 64;

// The marks of the 64 bytes from `at` (fewer before `end`): bit i for byte i
// that is the delimiter or a line feed, and for byte i that is `"`.
struct csv_block_marks {
  std::uint64_t separators = 0;
  std::uint64_t quotes = 0;
};

inline csv_block_marks csv_marks(const char* at, const char* end, char delimiter) {
  char tail[csv_block_bytes];
  if (end - at < static_cast<std::ptrdiff_t>(csv_block_bytes)) {
    // The last bytes, with zero bytes after them, which are none of these.
    std::memset(tail, 0, sizeof tail);
    std::memcpy(tail, at, static_cast<std::size_t>(end - at));
    at = tail;
  }
  return {csv_look_detail::byte_mask(at, delimiter) | csv_look_detail::byte_mask(at, '\n'),
          csv_look_detail::byte_mask(at, '"')};
}

// The line feeds in [from, to), 64 bytes at a time.
inline std::size_t count_line_feeds(const char* from, const char* to) {
  std::size_t count = 0;
  for (; to - from >= 64; from += 64) {
    count += csv_look_detail::count_marks(csv_look_detail::byte_mask(from, '\n'));
  }
  for (; from < to; ++from) count += *from == '\n' ? 1 : 0;
  return count;
}

// Looks over the bytes [from, to).
inline csv_stretch_look look_over_csv(const char* from, const char* to) {
  csv_stretch_look look;
  std::uint64_t odd = 0;  // all ones after an odd count of `"`
  for (const char* at = from; at < to; at += 64) {
    const char* block = at;
    char tail[64];
    if (to - at < 64) {
      // The last bytes, with zero bytes after them, which are neither.
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, at, static_cast<std::size_t>(to - at));
      block = tail;
    }
    const std::uint64_t quotes = csv_look_detail::byte_mask(block, '"');
    const std::uint64_t feeds = csv_look_detail::byte_mask(block, '\n');
    look.quotes += csv_look_detail::count_marks(quotes);
    look.line_feeds += csv_look_detail::count_marks(feeds);
    if (feeds != 0 &&
        (look.first_line_feed[0] == no_line_feed || look.first_line_feed[1] == no_line_feed)) {
      // A line feed is never a `"`: the parity up to it is the one before it.
      const std::uint64_t parity = csv_look_detail::prefix_xor(quotes) ^ odd;
      const std::uint64_t at_parity[2] = {feeds & ~parity, feeds & parity};
      for (int which = 0; which < 2; ++which) {
        if (look.first_line_feed[which] == no_line_feed && at_parity[which] != 0) {
          look.first_line_feed[which] =
              static_cast<std::size_t>(at - from) +
              static_cast<std::size_t>(std::countr_zero(at_parity[which]));
        }
      }
    }
    odd = (look.quotes & 1) != 0 ? ~std::uint64_t{0} : 0;
  }
  return look;
}

}  // namespace natjoin
