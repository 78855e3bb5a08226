/*
 * Matches an input's leading bytes against fixed byte-order marks, then words the resulting kind
 * as an error text for the kinds that are not text.
 */
#include "format/input_start.h"

namespace natjoin {

namespace {

// The explicit length keeps the zero bytes: without it this view would stop after FF FE, and the
// big-endian one would be empty and match every input.
constexpr std::string_view utf32_little = std::string_view("\xff\xfe\x00\x00", 4);
constexpr std::string_view utf32_big = std::string_view("\x00\x00\xfe\xff", 4);
constexpr std::string_view utf16_little = "\xff\xfe";
constexpr std::string_view utf16_big = "\xfe\xff";

}  // namespace

input_start look_at_start(std::string_view bytes) {
  // UTF-32's little-endian mark starts as UTF-16's does: it is looked for
  // first.
  if (bytes.starts_with(utf32_little) || bytes.starts_with(utf32_big)) return input_start::utf32;
  if (bytes.starts_with(utf16_little) || bytes.starts_with(utf16_big)) return input_start::utf16;
  // An input shorter than a mark never matches it: empty input or a lone FF is text, while FF FE
  // 00 is UTF-16.
  return input_start::text;
}

std::string unreadable_start(input_start kind) {
  std::string encoding;
  switch (kind) {
    case input_start::text:
      return {};
    case input_start::utf16:
      encoding = "UTF-16";
      break;
    case input_start::utf32:
      encoding = "UTF-32";
      break;
  }
  return "the file is " + encoding +
         " (a byte-order mark at its start); natjoin reads UTF-8: convert it first, e.g. iconv "
         "-f " +
         encoding + " -t UTF-8";
}

}  // namespace natjoin
