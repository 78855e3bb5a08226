// Input compressed with gzip or zstd: told by its first bytes, never by its
// name, and read through zlib or libzstd where natjoin is built with them
// (CMake finds them: cmake/compression.cmake). files.cc reads every input,
// a file or standard input, in the text format or CSV/TSV, through
// decompressed() when its first bytes say so; the bytes it gives then go
// where a stream's go, into memory and past its share into the temporary
// directory.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace natjoin {

enum class compression { none, gzip, zstd };

// How many first bytes compression_of needs to tell every kind.
inline constexpr std::size_t compression_magic_size = 4;

// The compression whose magic number starts `first_bytes`: gzip 1f 8b, zstd
// 28 b5 2f fd; none for anything else, a start too short for either
// included.
compression compression_of(std::string_view first_bytes);

// Whether this natjoin reads `kind` (none: always).
bool can_decompress(compression kind);

// What is said of the input `path` (as messages name it; "standard input"
// when `standard`) compressed with `kind`, when this natjoin was built
// without its library, without "natjoin: ":
//   c.csv.gz is gzip-compressed, and this natjoin was built without zlib;
//   unpack it first: gunzip -k c.csv.gz
// (one line). The command is one the shell reads as written, the path
// quoted where it needs it; a name without the tool's suffix (.gz, .zst)
// is unpacked beside it as unpacked-NAME, which keeps its extension.
std::string without_decompressor_message(const std::string& path, compression kind, bool standard);

// Bytes read in pieces.
class byte_source {
 public:
  virtual ~byte_source() = default;
  // Up to `size` (at least 1) bytes into `buffer`: the count, 0 at the end
  // and on every call after it.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

// The bytes of `compressed`, whose `first` bytes (at most
// compression_magic_size, which told `kind`) were read from it already,
// decompressed: every gzip member or zstd frame in turn, to the end of
// `compressed`. Its memory is small and fixed: 64 KiB of compressed bytes
// and the library's state (zlib's 32 KiB window; a zstd window of at most
// 8 MiB, what zstd writes at every level up to 19; a frame that needs more,
// made with --long or --ultra, is refused). Reading throws file_error
// "cannot read 'PATH': REASON" for data that is corrupt, that ends inside a
// member or a frame, or whose frame needs more; what `compressed` throws
// passes through. Throws file_error with without_decompressor_message
// when this natjoin reads no `kind`; std::bad_alloc when the library's
// state cannot be had.
std::unique_ptr<byte_source> decompressed(compression kind, byte_source& compressed,
                                          std::string_view first, const std::string& path,
                                          bool standard);

}  // namespace natjoin
