// The delimited forms of a table, CSV and TSV, as Python's csv.writer writes
// them with lineterminator "\n": records of fields joined by the delimiter
// ("," or a tab), each ended by a line feed, a field quoted only where it
// must be. Every writer of a delimited record (the result in memory, in
// pieces on every thread, and on disk) writes its fields here, so that the
// bytes are the same whichever of them writes a row.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "format/text_format.h"

namespace natjoin {

// The forms a table is written in: the relation text format, or a CSV or a
// TSV of its attribute names and rows.
enum class table_format { text, csv, tsv };

// How a table is written: its format and, in a delimited one, the order of
// its fields: `order` holds the attribute names in the order their fields
// are written, or nothing for the attributes' own (name) order. The text
// format always writes name order. A format alone is a layout in name order.
struct table_layout {
  table_layout(table_format written = table_format::text) : format(written) {}
  table_layout(table_format written, std::vector<std::string_view> names)
      : format(written), order(std::move(names)) {}

  table_format format;
  std::vector<std::string_view> order;
};

// What ends every delimited record, on every host.
inline constexpr std::string_view delimited_record_end = "\n";
inline constexpr char field_quote = '"';

inline constexpr char delimiter_of(table_format format) {
  return format == table_format::tsv ? '\t' : value_separator;
}

// Whether `value` is written within quotes: it holds the delimiter, a quote,
// a carriage return or a line feed, or it is empty and the only field of its
// record (which would otherwise be an empty line, read back as no field).
inline bool needs_quotes(std::string_view value, char delimiter, bool only_field) {
  if (value.empty()) return only_field;
  for (const char byte : value) {
    if (byte == delimiter || byte == field_quote || byte == carriage_return || byte == line_feed) {
      return true;
    }
  }
  return false;
}

namespace delimited_detail {

// Whether the `length` bytes at `at` hold one that needs_quotes looks for,
// read eight at a time as little-endian words: the bytes after them, up to
// the end of the last word, must be readable (they are masked off).
inline bool special_in(const char* at, std::size_t length, char delimiter) {
  for (std::size_t offset = 0; offset < length; offset += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, at + offset, sizeof word);
    const std::size_t kept = length - offset;
    if (kept < sizeof word) word &= (std::uint64_t{1} << (8 * kept)) - 1;
    // Zero bytes are none of the four.
    if ((bytes_equal_to(word, delimiter) | bytes_equal_to(word, field_quote) |
         bytes_equal_to(word, carriage_return) | bytes_equal_to(word, line_feed)) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace delimited_detail

// The most bytes a field of a value of `length` bytes takes: every byte a
// doubled quote, within quotes.
inline constexpr std::uint64_t field_bytes_most(std::uint64_t length) { return 2 * length + 2; }

// The most bytes a row takes when written in `format`, its values at most
// `longest[i]` bytes each: its fields, a separator after each, and the
// longer of the two line ends.
inline std::uint64_t written_row_bytes(std::span<const std::size_t> longest, table_format format) {
  std::uint64_t bytes = std::max(line_end.size(), delimited_record_end.size());
  for (const std::size_t length : longest) {
    bytes += (format == table_format::text ? length : field_bytes_most(length)) + 1;
  }
  return bytes;
}

// Writes `value` as one field: as it is, or within quotes with each quote
// doubled. `buffer_type` is an output_buffer or a growing_buffer.
template <typename buffer_type>
void write_field(buffer_type& out, std::string_view value, char delimiter, bool only_field) {
  if (!needs_quotes(value, delimiter, only_field)) return out.append(value);
  out.put(field_quote);
  for (std::size_t quote = value.find(field_quote); quote != std::string_view::npos;
       quote = value.find(field_quote)) {
    out.append(value.substr(0, quote + 1));
    out.put(field_quote);
    value.remove_prefix(quote + 1);
  }
  out.append(value);
  out.put(field_quote);
}

// Writes one record of `width` fields in `format` (csv or tsv), the field at
// each place being value(place), and its line feed. A record of no fields
// is the line feed alone, as csv.writer writes it.
template <typename buffer_type, typename value_function>
void write_record(buffer_type& out, table_format format, std::size_t width,
                  value_function&& value) {
  const char delimiter = delimiter_of(format);
  for (std::size_t place = 0; place < width; ++place) {
    if (place > 0) out.put(delimiter);
    write_field(out, value(place), delimiter, width == 1);
  }
  out.append(delimited_record_end);
}

}  // namespace natjoin
