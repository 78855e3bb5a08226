// Value references, and kept_values: the store of the values kept whole that
// references of that kind name.
//
// A value on disk is a 64-bit reference (value_ref) into the input, which
// stays mapped for the whole run: the address where the value starts, its
// end found again by the rule that cut it (format/cut.h); or, with the top bit
// set, its number among the few values kept whole in memory (those of 4 KiB
// or more, the one that ends the input, the empty texts made up for missing
// values), each kept once however many rows carry it. So a row of any
// relation or result costs 8 bytes per attribute, whatever its values'
// lengths.
//
// Relations read from CSV or TSV files hold many values that no rule finds
// the end of again (every quoted one, every one of a TSV file), all in bytes
// that stay where they are for the whole run. A run over them references
// such a value by its place instead: with the second bit from the top set,
// its length in the 15 bits below and its address in the low 47, which is
// where every address of a process's own memory lies on the hosts natjoin
// runs on (one that does not, or a longer value, is kept as before).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "format/cut.h"
#include "format/output_buffer.h"

namespace natjoin {

using value_ref = std::uint64_t;

// How a value that is not kept by its start alone is referenced: by its
// number among the values kept whole, or, for a run whose every value stays
// where it is until the run ends, by its place where it can be.
enum class whole_values { kept, placed };

// The values kept whole in one run, by number, and the value of any
// reference. The store knows the bytes it takes; what it may take is the
// `limit` it is made with, which the budget sets.
class kept_values {
 public:
  // `source` is the bytes every value kept whole is a slice of (the run's
  // input): the values of 4 KiB or more in it bound how many there may be
  // (most_bytes). Without it (values of a test's own) only the values kept
  // so far are counted.
  kept_values(std::uint64_t limit, std::string_view source,
              whole_values wholes = whole_values::kept);

  // The reference of a value cut from a row line (its end is found again).
  static value_ref cut_ref(const char* start) {
    return static_cast<value_ref>(reinterpret_cast<std::uintptr_t>(start));
  }
  // Where a cut value starts in the input, or null for a value kept whole.
  static const char* cut_start(value_ref ref) {
    return ref & (kept_flag | placed_flag)
               ? nullptr
               : reinterpret_cast<const char*>(static_cast<std::uintptr_t>(ref));
  }
  // Whether a value of `length` bytes, cut from a row line and ended by a
  // separator, may be kept by its start alone.
  static bool cuttable(std::size_t length) { return found_again(length); }

  // The reference of any other value: its place, when the store was made
  // with whole_values::placed and the place fits a reference; otherwise its
  // number, the same bytes (the same start and length) always getting the
  // same number, the empty text number 0. The viewed bytes must live as
  // long as the store. Empty when a new value would take the store past its
  // limit, or past the numbers it has.
  std::optional<value_ref> keep(std::string_view value);
  // Valid as long as the input and the store.
  std::string_view value(value_ref ref) const {
    if (const char* start = cut_start(ref)) return cut_value(start);
    if (ref & placed_flag) return placed_value(ref);
    return kept_value(ref);
  }
  // Writes the value of a reference to `out`: a cut value is copied eight
  // bytes at a time as its end is looked for, in one pass.
  template <typename buffer_type>
  void write_value(value_ref ref, buffer_type& out) const {
    const char* start = cut_start(ref);
    if (start == nullptr) return out.append(value(ref));
    out.append_with(cut_copy_room(longest_cut), [start](char* to) { return cut_copy(start, to); });
  }

  // The bytes the values kept whole and their index take.
  std::uint64_t bytes() const;
  // The bytes they take once every value the source may keep whole is kept
  // besides the empty text (without a source, those kept and the one being
  // kept), and the least limit under which keep takes them all.
  std::uint64_t most_bytes() const;
  std::uint64_t least_limit() const { return most_bytes() + entry_bytes; }

 private:
  static constexpr value_ref kept_flag = value_ref{1} << 63;
  static constexpr value_ref placed_flag = value_ref{1} << 62;
  static constexpr unsigned placed_address_bits = 47;
  static constexpr std::size_t longest_placed = (std::size_t{1} << 15) - 1;
  // The reference of `value` by its place, when it has one.
  static std::optional<value_ref> placed_ref(std::string_view value);
  static std::string_view placed_value(value_ref ref) {
    const value_ref address_mask = (value_ref{1} << placed_address_bits) - 1;
    const auto length = (ref & ~(kept_flag | placed_flag)) >> placed_address_bits;
    return {reinterpret_cast<const char*>(static_cast<std::uintptr_t>(ref & address_mask)),
            static_cast<std::size_t>(length)};
  }
  // What one more value takes of the table before it grows.
  static constexpr std::uint64_t entry_bytes = sizeof(std::string_view);
  // The slots of the index once `entries` values are kept (the empty text
  // included): at most half full, 64 at least; and the bytes the table and
  // its index then take, as keep grows them.
  static std::size_t index_slots(std::size_t entries);
  static std::uint64_t table_bytes(std::size_t entries);
  static std::size_t slot_of(const char* start, std::size_t slots);
  std::string_view kept_value(value_ref ref) const {
    return kept_[static_cast<std::size_t>(ref & ~kept_flag)];
  }

  std::uint64_t limit_;
  std::string_view source_;
  whole_values wholes_;
  std::vector<std::string_view> kept_;
  // Numbers of kept values by where they start (0: a free slot).
  std::vector<std::uint32_t> index_;
};

}  // namespace natjoin
