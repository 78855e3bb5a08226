/*
 * Returns a plain word unchanged and rebuilds any other byte by byte inside single quotes.
 */
#include "os/shell_word.h"

namespace natjoin {

std::string shell_word(std::string_view word) {
  constexpr std::string_view plain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/+,:=@%";
  // The search finds npos in an empty word too, so emptiness is tested separately.
  if (!word.empty() && word.find_first_not_of(plain) == std::string_view::npos) {
    return std::string(word);
  }
  std::string quoted(1, '\'');
  for (const char byte : word) {
    if (byte == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += byte;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace natjoin
