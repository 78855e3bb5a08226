// The key word: the one 64-bit word that stands for a join key, in the hash
// table of a join in memory (join_table.h), in a join on disk's partitions
// and blocks (spill/partitions.h, spill/block_table.h) and in their records
// on disk. Equal keys have equal words in every one of them, and a word
// whose top byte is not 0 is the key itself, so that two such words are
// equal exactly when their keys are, without reading a value.
//
// The layout, by the top byte (bits 56 to 63):
//
//   1 to 8    a key of one value of at most 7 bytes: its bytes in bits 0 to
//             55, the first lowest, the rest 0; the top byte is the length
//             plus one (so the empty value is 0x01 << 56).
//   0x80      a key of numbers (short_key_word does not apply): its values'
//             bytes, each a nibble, the first lowest: a digit d is d + 1,
//             "-" 11, "." 12, 15 between two values, 0 for the nibbles left
//             over; at most 14 nibbles.
//   0         any other key: a hash of its values, never 0 as a whole
//             (0 marks a free slot), compared first and then the values.
//
// The hash is seeded anew on every run, so that no input can be made to
// collide on purpose; the output never depends on it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "format/text_column.h"

namespace natjoin {

using key_columns = std::vector<const text_column*>;

// The top byte of a packed key of numbers.
inline constexpr std::uint64_t packed_key_top = std::uint64_t{0x80} << 56;

// True when `word` is a key itself rather than a hash.
inline bool is_short_key(std::uint64_t word) { return (word >> 56) != 0; }

namespace detail {

inline std::uint64_t mix(std::uint64_t word) {
  word *= 0xbf58476d1ce4e5b9ULL;
  return word ^ (word >> 31);
}

// Values are mostly short: they are hashed eight bytes at a time.
inline std::uint64_t value_hash(std::string_view value, std::uint64_t hash) {
  hash = mix(hash ^ value.size());
  const char* bytes = value.data();
  std::size_t left = value.size();
  for (; left >= sizeof(std::uint64_t); left -= sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    hash = mix(hash ^ word) * 0x9e3779b97f4a7c15ULL;
    bytes += sizeof word;
  }
  // The last one to seven bytes, read without a loop and without reading
  // past the value: two overlapping 4-byte loads, or three single bytes.
  std::uint64_t tail = 0;
  if (left >= 4) {
    std::uint32_t first;
    std::uint32_t last;
    std::memcpy(&first, bytes, sizeof first);
    std::memcpy(&last, bytes + left - 4, sizeof last);
    tail = std::uint64_t{first} << 32 | last;
  } else if (left > 0) {
    tail = std::uint64_t{static_cast<unsigned char>(bytes[0])} << 16 |
           std::uint64_t{static_cast<unsigned char>(bytes[left / 2])} << 8 |
           static_cast<unsigned char>(bytes[left - 1]);
  }
  return mix(hash ^ tail) * 0x9e3779b97f4a7c15ULL;
}

// The seed differs from run to run (it comes from where the program was
// loaded), so that no input can be made to collide on purpose; the output
// never depends on it.
inline std::uint64_t hash_seed() {
  static const std::uint64_t seed = mix(reinterpret_cast<std::uintptr_t>(&hash_seed));
  return seed;
}

// The word of a key of one value of at most seven bytes: its bytes, the
// first lowest, with its length plus one in the top byte. The bytes are read
// without a loop and never past the value: two overlapping 4-byte loads, or
// three single bytes, as value_hash reads a tail.
inline std::uint64_t short_key_word(std::string_view value) {
  const char* const bytes = value.data();
  const std::size_t size = value.size();
  std::uint64_t word = 0;
  if (std::endian::native == std::endian::little && size >= 4) {
    std::uint32_t first;
    std::uint32_t last;
    std::memcpy(&first, bytes, sizeof first);
    std::memcpy(&last, bytes + size - 4, sizeof last);
    word = std::uint64_t{first} | std::uint64_t{last} << (8 * (size - 4));
  } else if (std::endian::native == std::endian::little && size > 0) {
    const auto byte = [bytes](std::size_t at) {
      return std::uint64_t{static_cast<unsigned char>(bytes[at])} << (8 * at);
    };
    word = byte(0) | byte(size / 2) | byte(size - 1);
  } else {
    for (std::size_t at = 0; at < size; ++at) {
      word |= std::uint64_t{static_cast<unsigned char>(bytes[at])} << (8 * at);
    }
  }
  return word | std::uint64_t{size + 1} << 56;
}

// The word of a key whose values hold only digits, "-" and ".", at most 14
// of them with a separator between each two values (numbers, mostly, of any
// count): each byte a nibble, the first lowest (a digit d is d + 1, "-" 11,
// "." 12), the separator 15, the nibbles left over 0, and packed_key_top in
// the top byte; 0 for a key of any other form. Two keys of the same count
// have the same word exactly when their values are the same texts.
template <typename value_function>
inline std::uint64_t packed_key_word(std::size_t count, value_function&& value) {
  constexpr std::size_t most = 14;
  std::uint64_t word = 0;
  std::size_t used = 0;
  for (std::size_t part = 0; part < count; ++part) {
    const std::string_view text = value(part);
    if (part > 0) {
      if (used == most) return 0;
      word |= std::uint64_t{15} << (4 * used++);
    }
    if (text.size() > most - used) return 0;
    for (const char byte : text) {
      std::uint64_t code;
      if (byte >= '0' && byte <= '9') {
        code = static_cast<std::uint64_t>(byte - '0') + 1;
      } else if (byte == '-') {
        code = 11;
      } else if (byte == '.') {
        code = 12;
      } else {
        return 0;
      }
      word |= code << (4 * used++);
    }
  }
  return word | packed_key_top;
}

// The key word of the key whose `count` values `value(part)` gives: a key
// of one value of up to seven bytes, or one of numbers that packs into a
// word, is its own word (its top byte not 0: short_key_word's holds the
// length plus one, at most 8, packed_key_word's 0x80); any other key's word
// is a hash of its values, with a top byte of 0.
template <typename value_function>
inline std::uint64_t key_word_of(std::size_t count, value_function&& value) {
  if (count == 1) {
    const std::string_view only = value(0);
    if (only.size() <= 7) return short_key_word(only);
  }
  if (const std::uint64_t packed = packed_key_word(count, value)) return packed;
  std::uint64_t hash = hash_seed();
  for (std::size_t part = 0; part < count; ++part) hash = value_hash(value(part), hash);
  // Never 0, which marks a free slot.
  const std::uint64_t word = (hash ^ (hash >> 29)) & ~(std::uint64_t{0xff} << 56);
  return word == 0 ? 1 : word;
}

}  // namespace detail

// A row's key word, the same for equal keys in any two sets of key columns.
inline std::uint64_t key_word(const key_columns& key, std::size_t row) {
  return detail::key_word_of(key.size(), [&](std::size_t part) { return (*key[part])[row]; });
}

// The same for a key given as its values.
inline std::uint64_t key_word(const std::string_view* values, std::size_t count) {
  return detail::key_word_of(count, [values](std::size_t part) { return values[part]; });
}

// Where a key word goes in a table: its bits spread by a mix seeded anew on
// every run (the finaliser of MurmurHash3: every bit of the word moves every
// bit of the result).
inline std::uint64_t spread(std::uint64_t word) {
  word ^= detail::hash_seed();
  word ^= word >> 33;
  word *= 0xff51afd7ed558ccdULL;
  word ^= word >> 33;
  word *= 0xc4ceb9fe1a85ec53ULL;
  return word ^ (word >> 33);
}

// A row's key, reduced: its key word and that word spread.
struct key_summary {
  std::uint64_t hash;
  std::uint64_t word;
};
inline key_summary summarize(const key_columns& key, std::size_t row) {
  const std::uint64_t word = key_word(key, row);
  return {spread(word), word};
}

// The test a probe makes once two key words agree and are hashes.
inline bool keys_equal(const key_columns& left_key, std::size_t left_row,
                       const key_columns& right_key, std::size_t right_row) {
  for (std::size_t part = 0; part < left_key.size(); ++part) {
    if ((*left_key[part])[left_row] != (*right_key[part])[right_row]) return false;
  }
  return true;
}

}  // namespace natjoin
