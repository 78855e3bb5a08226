// What an input's first bytes say it holds, looked at once before it is
// read: text in UTF-8 (or any other bytes natjoin reads as they are), or a
// kind of file that would read as nonsense, told by its mark at the start
// (a UTF-16 or UTF-32 byte-order mark). The one place that knows these
// marks: a kind added here (a compressed file's magic bytes) is told by
// every reader that asks.
#pragma once

#include <string>
#include <string_view>

namespace natjoin {

enum class input_start { text, utf16, utf32 };

// The kind `bytes` (an input's first bytes, or all of a shorter one) start
// as: UTF-32 by its byte-order mark in either byte order (FF FE 00 00, 00 00
// FE FF), else UTF-16 by its mark (FF FE, FE FF), else text. A UTF-8
// byte-order mark is text.
input_start look_at_start(std::string_view bytes);

// For a kind other than text: what the input is and what to do, the end of
// a message "PATH: ...": "the file is UTF-16 (a byte-order mark at its
// start); natjoin reads UTF-8: convert it first, e.g. iconv -f UTF-16 -t
// UTF-8". Empty for text.
std::string unreadable_start(input_start kind);

}  // namespace natjoin
