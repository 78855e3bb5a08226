// The memory a run may take beyond its mapped input, the sizes that come of
// it, and spill_space: what every structure on disk shares in one run (the
// budget, the values kept whole, the temporary directory and the bytes
// written to it).
//
// A value on disk is a 64-bit reference (value_ref) into the input, which
// stays mapped for the whole run: the address where the value starts, its
// end found again by the rule that cut it (format/cut.h); or, with the top bit
// set, its number among the few values kept whole in memory (those of 4 KiB
// or more, the one that ends the input, the empty texts made up for missing
// values), each kept once however many rows carry it. So a row of any
// relation or result costs 8 bytes per attribute, whatever its values'
// lengths.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "format/cut.h"
#include "format/output_buffer.h"
#include "os/memory_ledger.h"
#include "os/temp_dir.h"

namespace natjoin {

using value_ref = std::uint64_t;

inline constexpr std::uint64_t kibibyte = 1024;
inline constexpr std::uint64_t mebibyte = kibibyte * 1024;

// The memory a run may take beyond its mapped input, and where its
// temporary files go.
//
// block_rows, when not 0, is a knob for tests (NATJOIN_SPILL_BLOCK_ROWS):
// every relation is kept on disk and every join spills, in blocks of at most
// that many rows, so that a few rows take every path a large input takes.
// The engine asks the two questions below, never the field itself.
struct memory_budget {
  std::uint64_t bytes = std::uint64_t{1} << 62;
  std::size_t block_rows = 0;
  std::string temp_parent = default_temp_dir();

  // Every relation on disk and every join spilled, whatever fits.
  bool spills_everything() const { return block_rows != 0; }
  // The rows a block of a join on disk may hold, given the `rows` that fit.
  std::uint64_t block_rows_within(std::uint64_t rows) const {
    return block_rows != 0 && block_rows < rows ? block_rows : rows;
  }
};

// The smallest budget a run takes: its buffers.
inline constexpr std::uint64_t least_budget = std::uint64_t{2} << 20;

// The budget cannot hold even the buffers and one block of a join. Its
// message names the budget and the least one that would do, in size texts
// rounded up to a mebibyte.
class budget_too_small : public std::runtime_error {
 public:
  budget_too_small(std::uint64_t budget, std::uint64_t needed);
  std::uint64_t budget;
  std::uint64_t needed;
};

// `bytes` as the shortest size text that reads back to the same number:
// "512M", "1536K", "1000".
std::string size_text(std::uint64_t bytes);
// The number of bytes a size text gives: digits, then optionally one of K, M,
// G or T (powers of 1024); false when `text` is not one or overflows.
bool parse_size(std::string_view text, std::uint64_t& bytes);

// A reader's or writer's buffer on disk: `share` of the working memory,
// within bounds (4 KiB to 1 MiB) that keep the calls few and the memory small.
inline std::size_t buffer_bytes(std::uint64_t share) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(share, 4 * kibibyte, mebibyte));
}

class spill_file;

// What spilling shares across a run: the budget, the values kept whole, the
// temporary directory (made on first use) and the bytes written to it.
//
// While it lives, the structures that cannot go to disk (the attribute maps'
// nodes, os/memory_ledger.h) may take the budget less the run's fixed
// buffers: the allocation that would take more throws budget_too_small.
class spill_space {
 public:
  // `source` is the bytes every value kept whole is a slice of (the run's
  // input): when the budget proves too small for the values kept, the
  // values of 4 KiB or more in it bound how many there may be, so that the
  // figure budget_too_small names holds them all. Without it (values of a
  // test's own) only the values kept so far are counted.
  explicit spill_space(memory_budget budget, std::string_view source = {});
  ~spill_space();
  spill_space(const spill_space&) = delete;
  spill_space& operator=(const spill_space&) = delete;

  const memory_budget& budget() const { return budget_; }
  // The bytes of the budget left for a join's tables and buffers once the
  // run's fixed buffers and the values kept whole are taken; throws
  // budget_too_small when that leaves less than a quarter of a mebibyte,
  // naming a budget that holds every value the source may keep whole.
  std::uint64_t working_bytes() const;

  // The reference of a value cut from a row line (its end is found again),
  // of any other value, and the value of a reference.
  static value_ref cut_ref(const char* start) {
    return static_cast<value_ref>(reinterpret_cast<std::uintptr_t>(start));
  }
  // Where a cut value starts in the input, or null for a value kept whole.
  static const char* cut_start(value_ref ref) {
    return ref & kept_flag ? nullptr
                           : reinterpret_cast<const char*>(static_cast<std::uintptr_t>(ref));
  }
  // The same bytes (the same start and length) always get the same number;
  // the empty text is number 0. The viewed bytes must live as long as the
  // space. Throws budget_too_small when the values kept would take a quarter
  // of the budget, naming a budget that holds every value the source may
  // keep whole besides the fixed buffers and a mebibyte to work in.
  value_ref keep_ref(std::string_view value);
  // Valid as long as the input and the space.
  std::string_view value(value_ref ref) const {
    if (const char* start = cut_start(ref)) return cut_value(start);
    return kept_value(ref);
  }
  // Writes the value of a reference to `out`: a cut value is copied eight
  // bytes at a time as its end is looked for, in one pass.
  void write_value(value_ref ref, output_buffer& out) const {
    const char* start = cut_start(ref);
    if (start == nullptr) return out.append(kept_value(ref));
    out.append_with(cut_copy_room(longest_cut), [start](char* to) { return cut_copy(start, to); });
  }
  // Whether a value of `length` bytes, cut from a row line and ended by a
  // separator, may be kept by its start alone.
  static bool cuttable(std::size_t length) { return found_again(length); }

  // A new temporary file in the run's directory, which is made on the first
  // call; throws file_error when it cannot be.
  std::unique_ptr<spill_file> new_file();
  std::uint64_t bytes_written() const { return bytes_written_; }
  // From any thread.
  void count_written(std::uint64_t bytes) { bytes_written_ += bytes; }

  // The least budget sure to hold what cannot go to disk, once `needed`
  // bytes of it were asked for past the limit: every attribute the input's
  // headers can hold, besides the fixed buffers and what budget_for_kept
  // names.
  std::uint64_t budget_for_fixed(std::uint64_t needed) const;

 private:
  static constexpr value_ref kept_flag = value_ref{1} << 63;
  // The bytes the values kept whole and their index take.
  std::uint64_t kept_bytes() const;
  // The slots of the index once `entries` values are kept (the empty text
  // included): at most half full, 64 at least; and the bytes the table and
  // its index then take, as keep_ref grows them.
  static std::size_t index_slots(std::size_t entries);
  static std::uint64_t kept_table_bytes(std::size_t entries);
  // The least budget sure to hold every value the source may keep whole.
  std::uint64_t budget_for_kept() const;
  static std::size_t kept_slot(const char* start, std::size_t slots);
  std::string_view kept_value(value_ref ref) const {
    return kept_[static_cast<std::size_t>(ref & ~kept_flag)];
  }
  memory_budget budget_;
  memory_ledger::fixed_limit fixed_limit_;
  std::string_view source_;
  std::vector<std::string_view> kept_;
  // Numbers of kept values by where they start (0: a free slot).
  std::vector<std::uint32_t> kept_index_;
  std::unique_ptr<temp_directory> directory_;
  std::atomic<std::uint64_t> bytes_written_ = 0;
};

}  // namespace natjoin
