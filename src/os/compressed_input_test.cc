/*
 * Checks that compression is told from first bytes, that the message for an input whose library is
 * not built in is worded exactly, and that decompression gives back the original bytes. The
 * decompression cases go through unpacked(), which hands the first few bytes to decompressed(),
 * lets a one-byte-at-a-time source supply the rest and drains the reader a byte at a time. What
 * runs depends on the build: the round trips need both zlib and libzstd, while the final test
 * exercises just the kinds that can_decompress() turns down.
 */
#include "os/compressed_input.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "os/file_error.h"

namespace natjoin {
namespace {

TEST(CompressionOf, TellsGzipAndZstdByTheirFirstBytesAlone) {
  struct {
    // Rows with binary bytes give their length, since a view made from a bare literal stops at the
    // first NUL: "\x1f\x8b\x08\x00" would be three bytes, not four.
    std::string_view first;
    compression expected;
  } const cases[] = {
      {std::string_view("\x1f\x8b\x08\x00", 4), compression::gzip},
      {std::string_view("\x1f\x8b", 2), compression::gzip},
      {std::string_view("\x28\xb5\x2f\xfd", 4), compression::zstd},
      // Near misses: one byte off, cut short, text, byte-order marks.
      {std::string_view("\x1f\x8c\x08\x00", 4), compression::none},
      {std::string_view("\x1f", 1), compression::none},
      {std::string_view("\x8b\x1f", 2), compression::none},
      {std::string_view("\x28\xb5\x2f", 3), compression::none},
      {std::string_view("\x28\xb5\x2f\xfe", 4), compression::none},
      {std::string_view("\x29\xb5\x2f\xfd", 4), compression::none},
      {"", compression::none},
      {"R,S\n", compression::none},
      {"\xef\xbb\xbf"
       "a",
       compression::none},
      {std::string_view("\xff\xfe\x00\x00", 4), compression::none},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(compression_of(test.first), test.expected) << testing::PrintToString(test.first);
  }
}

// The message is built from strings alone, so these rows hold in every build, with or without the
// libraries.
TEST(WithoutDecompressorMessage, NamesTheFileTheLibraryAndACommandTheShellReadsAsWritten) {
  const std::string said_gzip =
      " is gzip-compressed, and this natjoin was built without zlib; unpack it first: ";
  const std::string said_zstd =
      " is zstd-compressed, and this natjoin was built without libzstd; unpack it first: ";
  struct {
    // A name that is nothing but the suffix counts as having none: in "in/.gz" the last part
    // starts at 3, and 6 - 3 = 3 is not more than the suffix's 3, so the command writes to
    // unpacked-.gz instead.
    std::string path;
    compression kind;
    bool standard;
    std::string expected;
  } const cases[] = {
      {"c.csv.gz", compression::gzip, false, "c.csv.gz" + said_gzip + "gunzip -k c.csv.gz"},
      {"data/c.csv.zst", compression::zstd, false,
       "data/c.csv.zst" + said_zstd + "zstd -d data/c.csv.zst"},
      // Without the tool's suffix it cannot name the file it makes: one
      // beside it that keeps the extension.
      {"c.csv", compression::gzip, false, "c.csv" + said_gzip + "gunzip -c c.csv > unpacked-c.csv"},
      {"in/c.tsv", compression::zstd, false,
       "in/c.tsv" + said_zstd + "zstd -d in/c.tsv -o in/unpacked-c.tsv"},
      {"in/.gz", compression::gzip, false,
       "in/.gz" + said_gzip + "gunzip -c in/.gz > in/unpacked-.gz"},
      // Quoted for the shell where a byte would change the command.
      {"my file.gz", compression::gzip, false, "my file.gz" + said_gzip + "gunzip -k 'my file.gz'"},
      {"it's.gz", compression::gzip, false, "it's.gz" + said_gzip + "gunzip -k 'it'\\''s.gz'"},
      {"$(rm x);.zst", compression::zstd, false,
       "$(rm x);.zst" + said_zstd + "zstd -d '$(rm x);.zst'"},
      // Never taken for an option.
      {"-n.gz", compression::gzip, false, "-n.gz" + said_gzip + "gunzip -k ./-n.gz"},
      {"standard input", compression::gzip, true,
       "standard input" + said_gzip + "pipe it through gunzip -c"},
      {"standard input", compression::zstd, true,
       "standard input" + said_zstd + "pipe it through zstd -dc"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(without_decompressor_message(test.path, test.kind, test.standard), test.expected);
  }
}

// Gives its bytes one at a time, so that every boundary falls between two
// reads.
class byte_by_byte final : public byte_source {
 public:
  // Keeps a view, not a copy, so the bytes must outlive the source.
  explicit byte_by_byte(std::string_view bytes) : bytes_(bytes) {}
  // The size can be ignored because callers ask for at least 1 byte.
  std::size_t read(char* buffer, std::size_t) override {
    if (bytes_.empty()) return 0;
    buffer[0] = bytes_[0];
    bytes_.remove_prefix(1);
    return 1;
  }

 private:
  std::string_view bytes_;
};

// What `decompressed` gives for `packed`, read a byte at a time from a
// source that gives a byte at a time, after its first `first` bytes.
std::string unpacked(compression kind, std::string_view packed, std::size_t first) {
  // Declared before the reader, which holds a reference to it, so that it is destroyed after it.
  byte_by_byte source(packed.substr(first));
  const auto reader = decompressed(kind, source, packed.substr(0, first), "packed", false);
  std::string bytes;
  char letter = 0;
  while (reader->read(&letter, 1) == 1) bytes += letter;
  // The end must be lasting: a further read finds no pending input, the source ended and a
  // boundary reached, and gives 0 again.
  EXPECT_EQ(reader->read(&letter, 1), 0u) << "read again after the end";
  return bytes;
}

// "hello\n", as gzip -n and zstd write it.
constexpr std::string_view gzip_hello(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\xe7\x02\x00\x20\x30\x3a\x36"
    "\x06\x00\x00\x00",
    26);
// "world\n".
constexpr std::string_view zstd_world(
    "\x28\xb5\x2f\xfd\x04\x58\x31\x00\x00\x77\x6f\x72\x6c\x64\x0a\xaa\x6e\x56\x9f", 19);

TEST(Decompressed, ReadsEveryMemberAndFrameAcrossEveryBoundary) {
  if (!can_decompress(compression::gzip) || !can_decompress(compression::zstd)) {
    GTEST_SKIP() << "built without zlib or libzstd";
  }
  const std::string gzip_twice = std::string(gzip_hello) + std::string(gzip_hello);
  const std::string zstd_twice = std::string(zstd_world) + std::string(zstd_world);
  // 2 is the least that tells gzip; with it, the rest of zstd's four-byte magic number has to come
  // from the source.
  for (const std::size_t first : {std::size_t{2}, compression_magic_size}) {
    EXPECT_EQ(unpacked(compression::gzip, gzip_hello, first), "hello\n");
    EXPECT_EQ(unpacked(compression::gzip, gzip_twice, first), "hello\nhello\n");
    EXPECT_EQ(unpacked(compression::zstd, zstd_twice, first), "world\nworld\n");
  }
  // Cut anywhere inside, the data is an error naming the file.
  for (std::size_t size = 2; size < gzip_hello.size(); ++size) {
    // An exception must come even at 25 of 26 bytes, when all the text may be out already: the
    // member has not ended, so read() is not at a boundary.
    EXPECT_THROW(unpacked(compression::gzip, gzip_hello.substr(0, size), 2), file_error) << size;
  }
  for (std::size_t size = 4; size < zstd_world.size(); ++size) {
    EXPECT_THROW(unpacked(compression::zstd, zstd_world.substr(0, size), 4), file_error) << size;
  }
}

TEST(Decompressed, WithoutTheLibrarySaysSoInOneLine) {
  // Can be empty, as decompressed() throws for such a kind before it touches the source.
  byte_by_byte source("");
  for (const compression kind : {compression::gzip, compression::zstd}) {
    // With both libraries built in, each kind is skipped and nothing is checked.
    if (can_decompress(kind)) continue;
    try {
      decompressed(kind, source, "", "c.csv.gz", false);
      ADD_FAILURE() << "no error";
    } catch (const file_error& error) {
      EXPECT_EQ(error.what(), without_decompressor_message("c.csv.gz", kind, false));
    }
  }
}

}  // namespace
}  // namespace natjoin
