// How the working memory of a run is shared out among the parts of a step:
// every share is named here, as the fraction of what it is a share of, so
// that the shares of one step are seen side by side and seen to add up. The
// ledger (os/large_allocator.h charges it) counts what is taken; these say
// what each part may take.
//
// A relation being read (run/driver.cc) keeps its rows in memory up to
// relation_rows of the working memory the running result does not hold;
// past that they go to disk. The last join written in memory
// (join/write_join.cc) gives write_rounds of what it has spare to its
// rounds' matches, the rest to the pieces of output.
//
// A join on disk (spill/block_join.cc) splits its working memory in two:
//
//   block_tables   1/2   the tables of the blocks joined at once
//   join_buffers   1/2   its files' buffers, of which, in turn:
//     partition_writers 1/2  every partition file being written, together
//     operand_reader    1/4  the reader of an operand's rows
//     task_buffers      1/8  every task's readers and run, together
//     partition_numbers 1/8  the left rows' partition numbers, written
//     merge_reader      1/8  each of the merge's two readers in row order
//   (the merge takes the tables' half and half the buffers' once the
//   tables are gone: merge_runs; while the operands are split, before any
//   table, the key words of the rows in the operand reader's buffer take
//   8 bytes a row of the tables' half). A chain join (spill/chain_join.h), which
//   writes no partitions, gives the same three quarters to its tables.
//
// A relation read to disk (spill/spilled_relation.cc) takes, of the run's
// working memory, relation_writer for its one file or split_writers for its
// partition files together (split_while_read, which makes one partition for
// each 8 KiB of split_count); a relation written back from disk,
// relation_reader; the result of a join on disk, result_writer.
#pragma once

#include <cstdint>

namespace natjoin {

// A fraction of some bytes: `of(bytes)` is bytes / divisor.
struct memory_share {
  std::uint64_t divisor;
  constexpr std::uint64_t of(std::uint64_t bytes) const { return bytes / divisor; }
};

namespace memory_plan {

inline constexpr memory_share relation_rows{3};
inline constexpr memory_share write_rounds{2};

inline constexpr memory_share block_tables{2};
inline constexpr memory_share join_buffers{2};
inline constexpr memory_share partition_writers{2};
inline constexpr memory_share operand_reader{4};
inline constexpr memory_share task_buffers{8};
inline constexpr memory_share partition_numbers{8};
inline constexpr memory_share merge_reader{8};

inline constexpr memory_share relation_writer{8};
inline constexpr memory_share split_writers{4};
inline constexpr memory_share split_count{2};
inline constexpr memory_share relation_reader{4};
inline constexpr memory_share result_writer{16};

}  // namespace memory_plan

}  // namespace natjoin
