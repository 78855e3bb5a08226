// Joins larger than memory, as the rest of the program uses them: the budget
// and its sizes, relations and running results on disk, and the joins of
// relations on disk. Each part has its own header, included here:
//
//   spill/budget.h            the budget, its sizes and messages; spill_space,
//                             which holds the two parts below
//   spill/kept_values.h       value references and the values kept whole
//   spill/temp_files.h        the run's temporary directory and the bytes
//                             written to it
//   spill/spill_file.h        a temporary file of words, its record writer
//                             and reader
//   spill/spilled_relation.h  a relation on disk, moved there or taken there
//                             while it is read (row_spill), written back
//   spill/partitions.h        partition files, their splitter and reader
//   spill/block_table.h       one block of a right partition in memory
//   spill/row_targets.h       where a join on disk hands its result rows
//   spill/block_join.h        the join on disk, written or counted
//   spill/chain_join.h        a result on disk joined with several small
//                             relations in one pass
//
// Only budget.h (with the parts spill_space holds), spill_file.h,
// spilled_relation.h, block_join.h and chain_join.h are the public face; the
// rest are the joins' own parts.
#pragma once

#include "spill/block_join.h"
#include "spill/budget.h"
#include "spill/chain_join.h"
#include "spill/spilled_relation.h"
