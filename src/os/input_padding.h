// What follows an input held in memory: `input_padding` bytes, readable and
// zero, which every way of reading an input (os/files.h) guarantees, so that
// the format's reader can find a value's end a word at a time.
#pragma once

#include <cstddef>

namespace natjoin {

inline constexpr std::size_t input_padding = 8;

}  // namespace natjoin
