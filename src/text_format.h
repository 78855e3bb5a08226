// Separators and line shapes of the relation text format, shared by the reader
// and the writer so that both cut and join lines by the same characters.
#pragma once

#include <cstddef>
#include <string_view>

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

// A row line: the values in ascending order of attribute name, separated by a
// comma alone.
inline constexpr char value_separator = ',';

// Bytes that an input held in memory may be followed by, readable and zero,
// so that a value's end can be found a word at a time.
inline constexpr std::size_t input_padding = 8;

// What the writer ends every line with.
#ifdef _WIN32
inline constexpr std::string_view line_end = "\r\n";
#else
inline constexpr std::string_view line_end = "\n";
#endif

}  // namespace natjoin
