// The cutting rule: where a value that starts in a row line ends. The reader
// cuts rows into values by it, and everything that keeps a value by its start
// alone (a column's 4-byte offsets, a reference on disk) finds the value's end
// again by it, so the two can never disagree.
//
// The rule: a value ends at the first "," or line feed at or after its start,
// less a carriage return right before that line feed; it is never taken
// longer than a limit the caller gives (the rest of its line for the reader,
// longest_cut for a value found again). The bytes from the start up to and
// including the one at the limit are looked at, so a carriage return and line
// feed that straddle the limit end the value before the carriage return.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "format/text_format.h"

namespace natjoin {

// Values this long or longer are never kept by their start: they are kept
// whole, so that finding a kept value's end again never looks far.
inline constexpr std::size_t longest_cut = 4096;

// Whether a value that the rule ended at a separator (not at its limit: the
// end of a last line without a line feed) is found again, the same, by the
// rule from its start with the limit longest_cut. The separator of such a
// value lies at most one byte (its carriage return) past its end, within
// that limit.
inline constexpr bool found_again(std::size_t length) { return length < longest_cut; }

// The bytes cut_copy may write for a limit: every word it reads, the one
// holding the byte at the limit included.
inline constexpr std::size_t cut_copy_room(std::size_t limit) {
  return limit / sizeof(std::uint64_t) * sizeof(std::uint64_t) + sizeof(std::uint64_t);
}

namespace cut_detail {

// Marks for the "," and line feeds in `word`; the lowest one is exact.
inline std::uint64_t separators_in(std::uint64_t word) {
  return bytes_equal_to(word, value_separator) | bytes_equal_to(word, line_feed);
}

// The rule's one body. A separator found at `end` ends the value there, or
// one byte before at a carriage return before a line feed; none up to the
// limit leaves the value at the limit.
inline std::size_t ended_at(const char* start, std::size_t end) {
  return start[end] == line_feed && end != 0 && start[end - 1] == carriage_return ? end - 1 : end;
}

// With `by_words`, the bytes are read (and, with `copying`, copied to `to`)
// eight at a time, in one pass, as little-endian words: the word holding the
// separator or the byte at the limit may reach up to seven bytes past it,
// which must be readable (input_padding). Otherwise a byte at a time, never
// past the byte at the limit.
//
// With `in_line`, the caller knows that the limit is the end of the value's
// line, the carriage return before its line feed already dropped (a row as
// the line reader gives it): no line feed comes before it, so only a ","
// ends the value sooner, and the byte at the limit, whatever it is, is not
// one.
// These are always inlined: a call for every value read or written costs
// more than the cut itself.
template <bool by_words, bool copying, bool in_line>
[[gnu::always_inline]] inline std::size_t cut(const char* start, std::size_t limit, char* to) {
  if constexpr (by_words && std::endian::native == std::endian::little) {
    for (std::size_t at = 0; at <= limit; at += sizeof(std::uint64_t)) {
      std::uint64_t word;
      std::memcpy(&word, start + at, sizeof word);
      if constexpr (copying) std::memcpy(to + at, &word, sizeof word);
      const std::uint64_t found =
          in_line ? bytes_equal_to(word, value_separator) : separators_in(word);
      if (found == 0) continue;
      const std::size_t end = at + static_cast<std::size_t>(std::countr_zero(found) / 8);
      if constexpr (in_line) return end < limit ? end : limit;
      return end <= limit ? ended_at(start, end) : limit;
    }
    return limit;
  } else if constexpr (in_line) {
    std::size_t end = 0;
    while (end < limit && start[end] != value_separator) ++end;
    if constexpr (copying) std::memcpy(to, start, end);
    return end;
  } else {
    std::size_t end = 0;
    while (end < limit && start[end] != value_separator && start[end] != line_feed) ++end;
    // The byte at the limit is read only after a carriage return: a line
    // feed there ends the value before it.
    if (end == limit && !(end != 0 && start[end - 1] == carriage_return)) return limit;
    const std::size_t length = ended_at(start, end);
    if constexpr (copying) std::memcpy(to, start, length);
    return length;
  }
}

}  // namespace cut_detail

// The length of the value that starts at `start`, by the rule, at most
// `limit`. With `by_words` (the default), up to seven bytes past the byte at
// the limit or past the separator must be readable.
template <bool by_words = true>
[[gnu::always_inline]] inline std::size_t cut_length(const char* start,
                                                     std::size_t limit = longest_cut) {
  return cut_detail::cut<by_words, false, false>(start, limit, nullptr);
}

// The same for a value of a row as the line reader gives it (line_reader.h),
// `limit` being the bytes left in the row: the first "," before the limit,
// or the limit. The same as cut_length for such a row, as less work.
template <bool by_words = true>
[[gnu::always_inline]] inline std::size_t cut_length_in_row(const char* start, std::size_t limit) {
  return cut_detail::cut<by_words, false, true>(start, limit, nullptr);
}

// The value that starts at `start`, by the rule, with the limit longest_cut:
// the value a column or a reference on disk keeps by its start.
[[gnu::always_inline]] inline std::string_view cut_value(const char* start) {
  return std::string_view(start, cut_length(start));
}

// cut_length with the limit longest_cut, the value's bytes copied to `to` in
// the same pass; `to` takes cut_copy_room(longest_cut) bytes, of which those
// past the value's length are left undefined.
[[gnu::always_inline]] inline std::size_t cut_copy(const char* start, char* to) {
  return cut_detail::cut<true, true, false>(start, longest_cut, to);
}

}  // namespace natjoin
