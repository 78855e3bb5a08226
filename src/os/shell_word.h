// A word of a command line shown to the user, such as the command that
// unpacks a file or joins CSV files, written so that a POSIX shell reads it
// back as the word itself, whatever bytes a path holds.
#pragma once

#include <string>
#include <string_view>

namespace natjoin {

// `word` as it is when every byte is one no shell gives a meaning to (letters,
// digits and `._-/+,:=@%`), else within single quotes, a quote inside written
// '\''. An empty word is ''. A word that starts with '-' is left as it is:
// the caller knows whether "./" or "--" keeps a tool from taking it for an
// option.
std::string shell_word(std::string_view word);

}  // namespace natjoin
