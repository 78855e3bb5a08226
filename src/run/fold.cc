/*
 * Folds relations one by one into a running result, with rows in memory while they fit the working
 * budget and on disk otherwise. A step with columns on both sides first tries a join in memory,
 * then holds a small right side back as pending on a left side kept on disk, and otherwise joins
 * the two on disk. Pending joins are taken in passes before a count or another disk join needs the
 * finished rows. The room for a step is the working memory less what the shared ledger has gained
 * since the fold was made.
 */
#include "run/fold.h"

#include <cstddef>
#include <utility>

#include "common/memory_plan.h"
#include "common/progress.h"
#include "join/join.h"
#include "join/join_table.h"
#include "join/plan.h"
#include "os/memory_ledger.h"
#include "run/check.h"

namespace natjoin {

fold::fold(const memory_budget& budget, workers& pool, std::string_view input, whole_values wholes,
           spilled_steps steps)
    : space_(budget, input, wholes),
      pool_(pool),
      ledger_base_(memory_ledger::shared().used()),
      steps_(steps) {}

void fold::write_relation(operand& relation, output_buffer& out) {
  if (relation.on_disk()) return write_spilled(space_, *relation.disk, relation.memory.name, out);
  relation.memory.write_relation(out);
}

// Reads a relation by `reading` (given the sink its rows go to), then notes
// the names it shares with `running` under other type texts.
template <typename reading_function>
void fold::read_with(line_reader& in, operand& relation, const operand& running,
                     input_findings& findings, reading_function&& reading) {
  const std::uint64_t working = space_.working_bytes();
  // What the ledger holds is the running result's columns.
  const std::uint64_t held = held_bytes();
  // Rows that go to disk go straight into the partitions of the join with
  // the running result.
  static const attribute_map none;
  // When running has pending joins, hold has already added their attributes here, so a relation
  // read next is matched against the full set and not just that of the rows on disk.
  const attribute_map& joined_with = running.has_columns() ? running.memory.attributes : none;
  row_spill spill(space_, memory_plan::relation_rows.of(working > held ? working - held : 0),
                  joined_with, pool_);
  reading(spill);
  // Has to follow the reading, which is what fills in the relation's attributes.
  if (findings.noting()) note_differing_types(findings, joined_with, relation.memory.attributes);
  if (spill.started()) relation.disk = spill.finish(relation.memory);
  run_progress::shared().input_read(in.position());
}

void fold::read(line_reader& in, operand& relation, const operand& running,
                input_findings& findings) {
  read_with(in, relation, running, findings,
            [&](row_sink& rows) { relation.memory.read_relation(in, rows, findings); });
}

void fold::read_and_echo(line_reader& in, output_buffer& echo, operand& relation,
                         const operand& running, input_findings& findings) {
  read_with(in, relation, running, findings, [&](row_sink& rows) {
    relation.memory.read_and_write_relation(in, echo, rows, findings);
  });
}

// The lots refer to the local spill, so `reading` must be done with them when it returns; a copy
// kept for later would dangle.
void fold::read_in_lots(operand& relation, const std::function<void(const csv_lots&)>& reading) {
  const std::uint64_t working = space_.working_bytes();
  const std::uint64_t held = held_bytes();
  static const attribute_map none;
  row_spill spill(space_, memory_plan::relation_rows.of(working > held ? working - held : 0), none,
                  pool_);
  // With the knob for tests, every relation goes to disk from its first lot.
  const csv_lots lots{space_.budget().spills_everything() ? 0 : spill.memory_bytes(),
                      [&spill](mytype& record) { spill.take_lot(record); },
                      space_.budget().temp_parent};
  reading(lots);
  if (spill.started()) relation.disk = spill.finish(relation.memory);
}

// Expects a running result without columns. Rows on disk change owner without being rewritten, and
// the attributes are copied before first is cleared.
void fold::start(operand& first, operand& running) {
  if (first.on_disk()) {
    running.disk = std::move(first.disk);
    running.disk->name = "result";
    running.memory.attributes = first.memory.attributes;
    running.memory.name = "result";
  } else {
    running.memory = first.memory.join(mytype());
  }
  first.clear();
}

// What is left in second depends on the path: start and hold empty it, a join in memory leaves its
// rows there, and a join on disk leaves it on disk. Callers can't count on its contents
// afterwards.
void fold::join(operand& running, operand& second) {
  if (!second.has_columns()) return;
  if (!running.has_columns()) return start(second, running);
  if (in_memory(running, second)) {
    // second is copied (its columns shared), and running is as it was when
    // the join does not fit.
    if (std::optional<mytype> joined =
            join_handing_over(running.memory, second.memory, pool_, spare_bytes())) {
      running.memory = std::move(*joined);
      return;
    }
  }
  // A relation that does not fit beside the pending ones starts the next
  // group once they are joined.
  if (waits(running, second)) return hold(running, second);
  // This empties the pending list, so the second call of waits weighs second's table alone and can
  // accept what the first refused.
  join_pending(running);
  if (waits(running, second)) return hold(running, second);
  spilled_relation result = spill_join(space_, to_disk(running), to_disk(second), pool_);
  // Only now can the old rows go, as spill_join read them through a reference into running. The
  // clear wipes the name and attributes too, hence the lines that set them again.
  running.clear();
  running.memory.name = "result";
  running.memory.attributes = result.attributes;
  running.disk = std::move(result);
}

// The last step of a fold: the join goes straight to `out` where it can, and running isn't updated
// to hold it.
void fold::write_join(operand& running, operand& second, output_buffer& out,
                      const table_layout& layout) {
  if (!second.has_columns()) return write(running, out, layout);
  run_progress::shared().step(run_step::writing);
  if (!running.has_columns()) {
    start(second, running);
    return write(running, out, layout);
  }
  if (in_memory(running, second)) {
    // Nothing is written when it does not fit.
    if (write_join_within(running.memory, second.memory, out, pool_, spare_bytes(), layout)) {
      return;
    }
  }
  if (!waits(running, second)) join_pending(running);
  if (waits(running, second)) {
    hold(running, second);
    return write(running, out, layout);
  }
  // Nothing is pending here: had second been able to wait at first it would have been held above,
  // and otherwise join_pending has run.
  spill_write_join(space_, to_disk(running), to_disk(second), out, pool_, layout);
}

// While joins are pending, the row count on disk is that of the rows before them, so the passes
// come first.
std::uint64_t fold::rows_of(operand& running) {
  join_pending(running);
  return running.rows();
}

std::uint64_t fold::count_join(operand& running, operand& second) {
  if (!second.has_columns()) return running.rows();
  if (!running.has_columns()) return second.rows();
  join_pending(running);
  // The qualifier is needed: inside the class, the plain name would find this member and not the
  // free function.
  if (fits_count(running, second)) return natjoin::count_join(running.memory, second.memory, pool_);
  return spill_count_join(space_, to_disk(running), to_disk(second), pool_);
}

void fold::write(operand& running, output_buffer& out, const table_layout& layout) {
  run_progress::shared().step(run_step::writing);
  // Leaves the last group of pending joins unmade, so that its pass can write rows to `out`
  // without storing them on disk first.
  join_pending(running, false);
  if (!running.pending.empty()) {
    // The rows are counted as they are written.
    return spill_write_chain_join(space_, *running.disk, running.pending, out, layout);
  }
  if (running.on_disk()) {
    write_spilled(space_, *running.disk, "result", out, layout);
  } else {
    write_relation_in_pieces(out, "result", running.memory.attributes, running.memory.columns,
                             pool_, spare_bytes(), layout);
  }
  run_progress::shared().rows_written(running.rows());
}

// Memory from before the fold may be released during it, taking the ledger under its base: with a
// base of 100 and 80 in use, this gives 0 and not a wrapped unsigned number.
std::uint64_t fold::held_bytes() const {
  const std::uint64_t used = memory_ledger::shared().used();
  return used > ledger_base_ ? used - ledger_base_ : 0;
}

std::uint64_t fold::spare_bytes() const {
  const std::uint64_t working = space_.working_bytes();
  const std::uint64_t held = held_bytes();
  return working > held ? working - held : 0;
}

bool fold::in_memory(const operand& left, const operand& right) const {
  return !left.on_disk() && !right.on_disk() && !space_.budget().spills_everything();
}

bool fold::fits_count(const operand& left, const operand& right) const {
  return in_memory(left, right) &&
         join_table_bytes(static_cast<std::size_t>(right.rows()), pool_.grain()) <= spare_bytes();
}

// Does nothing for a relation already on disk, so callers needn't check. The reference points into
// the operand and lasts until its disk part is reset.
spilled_relation& fold::to_disk(operand& relation) {
  if (!relation.on_disk()) relation.disk = spill_relation(space_, relation.memory);
  return *relation.disk;
}

bool fold::waits(const operand& running, const operand& second) const {
  return steps_ == spilled_steps::grouped &&
         chain_takes(space_, running.pending.table_bytes(), second.rows(),
                     second.memory.attributes.size());
}

// The order matters: the pending step is given the attributes as they stand before second's are
// added, and second is cleared only once its rows and attributes have been used.
void fold::hold(operand& running, operand& second) {
  to_disk(running);
  running.pending.add(space_, running.memory.attributes, to_disk(second));
  add_right_attributes(running.memory.attributes, second.memory.attributes);
  second.clear();
}

// With 5 joins pending and room for 3, the first pass takes 3 and its result replaces the rows on
// disk. If the other 2 then fit together, count equals the size, and they are made here or, with
// `all` false, left. The attributes in memory need no update, as hold has already added them.
void fold::join_pending(operand& running, bool all) {
  while (!running.pending.empty()) {
    const std::size_t count = running.pending.takes_now(space_);
    if (!all && count == running.pending.size()) return;
    spilled_relation result = spill_chain_join(space_, *running.disk, running.pending, count);
    running.pending.drop_first(count);
    running.disk = std::move(result);
  }
}

}  // namespace natjoin
