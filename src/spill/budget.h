// The memory a run may take beyond its mapped input, the sizes that come of
// it, and spill_space: what every structure on disk shares in one run (the
// budget, the values kept whole, spill/kept_values.h, and the temporary files,
// spill/temp_files.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "format/output_buffer.h"
#include "os/memory_ledger.h"
#include "spill/kept_values.h"
#include "spill/temp_files.h"

namespace natjoin {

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
// The number of bytes a size text gives: digits, then optionally a unit of
// any case: K, M, G or T and KiB, MiB, GiB or TiB are powers of 1024, KB,
// MB, GB and TB powers of 1000 (as DuckDB's memory_limit reads them). With a
// unit the number may have a fraction ("1.5G"), whose part of a byte is
// dropped. False when `text` is not one, or overflows: a number that with its
// point left out, times its unit, would not fit 64 bits.
bool parse_size(std::string_view text, std::uint64_t& bytes);

// A reader's or writer's buffer on disk: `share` of the working memory,
// within bounds (4 KiB to 1 MiB) that keep the calls few and the memory small.
inline std::size_t buffer_bytes(std::uint64_t share) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(share, 4 * kibibyte, mebibyte));
}

// What spilling shares across a run: the budget, the values kept whole and
// the temporary files. It keeps the budget's rules (what the fixed buffers,
// the values kept whole and a join's working memory take of it, and the
// least budget budget_too_small names); the store of values and the files
// are its two parts, and the members below that name them pass calls on.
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
  // test's own) only the values kept so far are counted. `wholes`: how the
  // other values are referenced (kept_values.h).
  explicit spill_space(memory_budget budget, std::string_view source = {},
                       whole_values wholes = whole_values::kept);
  ~spill_space();
  spill_space(const spill_space&) = delete;
  spill_space& operator=(const spill_space&) = delete;

  const memory_budget& budget() const { return budget_; }
  // The bytes of the budget left for a join's tables and buffers once the
  // run's fixed buffers and the values kept whole are taken; throws
  // budget_too_small when that leaves less than a quarter of a mebibyte,
  // naming a budget that holds every value the source may keep whole.
  std::uint64_t working_bytes() const;

  // The values of references (spill/kept_values.h).
  static value_ref cut_ref(const char* start) { return kept_values::cut_ref(start); }
  static const char* cut_start(value_ref ref) { return kept_values::cut_start(ref); }
  static bool cuttable(std::size_t length) { return kept_values::cuttable(length); }
  // The reference of a value kept whole (kept_values::keep); throws
  // budget_too_small when the values kept would take a quarter of the
  // budget, naming a budget that holds every value the source may keep whole
  // besides the fixed buffers and a mebibyte to work in.
  value_ref keep_ref(std::string_view value);
  std::string_view value(value_ref ref) const { return kept_.value(ref); }
  template <typename buffer_type>
  void write_value(value_ref ref, buffer_type& out) const {
    kept_.write_value(ref, out);
  }
  // The longest value referenced so far, as the places that make references
  // from values note it: what a row of references takes at most when
  // written.
  void note_longest(std::size_t length) { longest_ = std::max(longest_, length); }
  std::size_t longest() const { return longest_; }

  // The temporary files (spill/temp_files.h).
  std::unique_ptr<spill_file> new_file();
  std::uint64_t bytes_written() const { return files_.bytes_written(); }

  // The most attributes the run's relations hold in all, for relations not
  // read from the source (CSV or TSV files, whose headers the run counts
  // before reading them): budget_for_fixed counts on it instead of the
  // source's headers.
  void bound_attributes(std::uint64_t count) { attributes_at_most_ = count; }

  // The least budget sure to hold what cannot go to disk, once `needed`
  // bytes of it were asked for past the limit: every attribute the input's
  // headers can hold, besides the fixed buffers and what budget_for_kept
  // names.
  std::uint64_t budget_for_fixed(std::uint64_t needed) const;

 private:
  // The least budget sure to hold every value the source may keep whole.
  std::uint64_t budget_for_kept() const;

  memory_budget budget_;
  memory_ledger::fixed_limit fixed_limit_;
  std::string_view source_;
  std::uint64_t attributes_at_most_ = 0;
  kept_values kept_;
  temp_files files_;
  std::size_t longest_ = 0;
};

}  // namespace natjoin
