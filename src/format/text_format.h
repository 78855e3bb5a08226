// Separators and line shapes of the relation text format, shared by the reader
// and the writer so that both cut and join lines by the same characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "os/input_padding.h"

namespace natjoin {

inline constexpr char line_feed = '\n';
// Dropped by the reader when it ends a line, so that files written with CR LF
// line ends read the same everywhere.
inline constexpr char carriage_return = '\r';

// A header line: NAME "(" ITEM ", " ITEM ... ")", each ITEM being the attribute
// name, one blank and the type text.
inline constexpr char name_end = '(';
inline constexpr char header_end = ')';
inline constexpr char item_blank = ' ';
inline constexpr char item_separator = ',';
// The reader skips the separator's comma and the one character after it,
// whatever that character is.
inline constexpr std::size_t item_separator_width = 2;
inline constexpr std::string_view written_item_separator = ", ";

// The name of the join an output ends with.
inline constexpr std::string_view result_name = "result";

// A row line: the values in ascending order of attribute name, separated by a
// comma alone.
inline constexpr char value_separator = ',';

// Marks, in the high bit of each byte of `word` (eight bytes read as a
// little-endian number), the bytes equal to `byte`. The lowest mark is exact;
// a byte above a marked one may be marked too, so only the lowest counts.
// This is how values' ends are found a word at a time.
inline constexpr std::uint64_t bytes_equal_to(std::uint64_t word, char byte) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t differing = word ^ (ones * static_cast<unsigned char>(byte));
  return (differing - ones) & ~differing & highs;
}

// What the writer ends every line with.
#ifdef _WIN32
inline constexpr std::string_view line_end = "\r\n";
#else
inline constexpr std::string_view line_end = "\n";
#endif

}  // namespace natjoin
