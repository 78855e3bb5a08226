// The fold of a run's relations from left to right with the natural join,
// each step in memory when it fits the memory budget and on disk otherwise,
// with the same rows in the same order either way. The text run, --explain
// and the runs over CSV or TSV files all fold through it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/workers.h"
#include "format/csv_reader.h"
#include "format/delimited.h"
#include "format/findings.h"
#include "format/line_reader.h"
#include "format/mytype.h"
#include "format/output_buffer.h"
#include "spill/spill.h"

namespace natjoin {

// A relation just read, or the running result: its name and attributes in
// `memory` always, its rows there too or, once they outgrew their share of
// the budget, on disk.
//
// A running result on disk may have small relations `pending`: their joins
// with it wait to be taken together in one pass over its rows
// (spill/chain_join.h). Its attributes in `memory` are then those of the
// joins taken, those on disk the rows' own, and its rows are known only
// once the pass is made.
struct operand {
  mytype memory;
  std::optional<spilled_relation> disk;
  chain_steps pending;

  bool on_disk() const { return disk.has_value(); }
  bool has_columns() const { return on_disk() || !memory.columns.empty(); }
  std::uint64_t rows() const { return on_disk() ? disk->row_count : memory.row_count(); }
  void clear() {
    memory.clear();
    disk.reset();
    pending = {};
  }
};

// Whether the joins of small relations with a running result on disk wait
// to be taken in one pass (a run), or are taken one at a time, each result
// known as it is made (--explain, which gives each step's rows).
enum class spilled_steps { grouped, one_at_a_time };

class fold {
 public:
  // `input`: the bytes every value cut from a row line is a slice of (the
  // text run's input), or nothing for relations read otherwise. `wholes`:
  // how a step on disk refers to the other values (spill/kept_values.h).
  // The memory the ledger holds when the fold is made is not the fold's.
  fold(const memory_budget& budget, workers& pool, std::string_view input,
       whole_values wholes = whole_values::kept, spilled_steps steps = spilled_steps::grouped);

  spill_space& space() { return space_; }

  // Reads the next relation into `relation`, to be joined with `running`
  // (empty before the first relation), whose memory counts against the
  // relation's share. The second form writes it to `echo` as it goes.
  void read(line_reader& in, operand& relation, const operand& running, input_findings& findings);
  void read_and_echo(line_reader& in, output_buffer& echo, operand& relation,
                     const operand& running, input_findings& findings);

  // Reads a relation by other means (a CSV or TSV file) into
  // relation.memory: `reading` reads it with the lots given, whose rows go
  // to disk as they are read when the relation's columns would take more
  // than its share of the working memory the others leave, as read puts a
  // relation there as it goes.
  void read_in_lots(operand& relation, const std::function<void(const csv_lots&)>& reading);

  // `first` as the running result: the same rows, named "result".
  void start(operand& first, operand& running);
  // running = running joined with second.
  void join(operand& running, operand& second);
  // Writes the join of running and second as "result", in `layout`.
  void write_join(operand& running, operand& second, output_buffer& out,
                  const table_layout& layout);
  // The rows of the running result, the joins it holds back made first.
  std::uint64_t rows_of(operand& running);
  // The rows of the join of running and second.
  std::uint64_t count_join(operand& running, operand& second);
  // Writes the running result as "result", in `layout`.
  void write(operand& running, output_buffer& out, const table_layout& layout);
  // Writes a relation under its own name, in the text format.
  void write_relation(operand& relation, output_buffer& out);

 private:
  template <typename reading_function>
  void read_with(line_reader& in, operand& relation, const operand& running,
                 input_findings& findings, reading_function&& reading);

  // The bytes the run's structures hold now: between steps, the columns of
  // the operands in memory. Asked of the ledger, it costs the same whatever
  // the number of attributes.
  std::uint64_t held_bytes() const;
  // The bytes of the working memory not held: what a step in memory may
  // take for its table, matches, result and pieces. The join asks for its
  // structures' sizes itself, with the functions that size them.
  std::uint64_t spare_bytes() const;
  // Whether a step may be tried in memory: both operands are there (and the
  // knob for tests does not send every join to disk).
  bool in_memory(const operand& left, const operand& right) const;
  // Whether counting the join in memory fits: its table besides what is
  // held (the count keeps nothing per left row).
  bool fits_count(const operand& left, const operand& right) const;
  spilled_relation& to_disk(operand& relation);
  // Whether the join of `running` with `second`, not made in memory, waits
  // among the running result's pending ones: `second` is small enough for
  // its table to be held beside theirs.
  bool waits(const operand& running, const operand& second) const;
  // Puts `second` among the pending joins of `running`, which goes to disk.
  void hold(operand& running, operand& second);
  // Makes the pending joins of `running`, if any, in as few passes as the
  // tables they take now allow (chain_steps::takes_now); with `all` false,
  // the last pass is left pending, for the caller to write.
  void join_pending(operand& running, bool all = true);

  spill_space space_;
  workers& pool_;
  std::uint64_t ledger_base_;
  spilled_steps steps_;
};

}  // namespace natjoin
