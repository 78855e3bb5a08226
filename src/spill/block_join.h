// The natural join of two relations on disk (spill_join, and the same join
// written or counted), within the memory budget, on every thread of a run.
//
// A join on disk splits both operands by their keys into partitions
// (spill/partitions.h), joins one partition, or one block of a partition
// (spill/block_table.h), at a time, writing each block's matches as a run,
// and brings the matches back into the result's order on the way out. An
// operand without common attributes is a product; a right operand that fits
// one block is held in memory whole.
//
// Order: each partition's matches come in left row order and, within a left
// row, in ascending right row order (the blocks of a partition are taken in
// right row order). Every left row lies in one partition, so walking the left
// rows in order and taking each one's matches from its partition's runs
// gives the order of a nested loop over left and then right rows: the same
// bytes as a join in memory, whatever the number of threads.
#pragma once

#include <cstdint>

#include "common/workers.h"
#include "format/delimited.h"
#include "format/output_buffer.h"
#include "spill/budget.h"
#include "spill/spilled_relation.h"

namespace natjoin {

// The natural join of two relations on disk, with the rows, attributes and
// order of mytype::join, as a relation on disk named "result". A right
// operand split as it was read (`partitioned`) gives its partitions up to the
// join: it is joined once.
//
// The partitions are joined on every thread of `threads`; the result does not
// depend on their number. Throws budget_too_small when the budget cannot hold
// one row of a block or the buffers of every run at once, and
// result_too_large past 2^64 - 1 rows.
spilled_relation spill_join(spill_space& space, const spilled_relation& left,
                            const spilled_relation& right, workers& threads);
// The same join written to `out` as write_join_within writes it, in
// `layout`.
void spill_write_join(spill_space& space, const spilled_relation& left,
                      const spilled_relation& right, output_buffer& out, workers& threads,
                      const table_layout& layout = {});
// The number of its rows, as mytype::count_join counts them.
std::uint64_t spill_count_join(spill_space& space, const spilled_relation& left,
                               const spilled_relation& right, workers& threads);

}  // namespace natjoin
