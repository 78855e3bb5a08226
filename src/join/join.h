// The natural join of two relations in memory, on every thread of a run:
// built into a record (mytype::join forwards here), written as its rows are
// found, or only counted.
//
// Common attributes are those with the same name and the same type text; a
// left row and a right row give a result row when their values are
// byte-for-byte equal in every common attribute, and with no common
// attribute every pair of rows does.
//
// Order: result rows follow left row order, and the rows of one left row
// follow ascending right row order; duplicates are kept. The attributes are
// the union of both, with the right type text where a name is in both. A
// common attribute's column holds the left value; a name the operands share
// under different type texts holds the right operand's value.
//
// When either operand has no columns it takes no part: the result holds the
// other's columns and attributes (the left's when both have none). A result
// without rows keeps one empty column per attribute. A column every result
// row takes the same value for (from an operand of one row) is a repeated
// column, which costs nothing per row.
//
// Time linear in the operands plus the result: a hash table on the right
// operand's key (join_table.h), probed with the left rows in order, in
// morsels on every thread, each match recorded by its left row, so that the
// result never depends on the number of threads. Results past 2^64 - 1 rows
// throw result_too_large (common/row_count.h).
//
// Within `most_bytes`: a join whose table, matches and result's columns
// would take more does not fit, which the functions below say by their
// result, before anything is built or written; both operands are then as
// they were.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/workers.h"
#include "format/mytype.h"
#include "format/output_buffer.h"

namespace natjoin {

// The join, named "result", or nothing when it does not fit `most_bytes`.
// `left` is about to be replaced by the result, as in a fold: when the join
// fits, its columns may have been taken (a join that keeps every left row
// once, in order, as a product with one right row or a key every left row
// matches once does, then costs what the right operand adds, however many
// attributes the left holds); when it does not, `left` is as it was.
std::optional<mytype> join_handing_over(mytype& left, mytype right, workers& threads,
                                        std::uint64_t most_bytes);
// The same, `left` kept as it is.
std::optional<mytype> join_within(const mytype& left, mytype right, workers& threads,
                                  std::uint64_t most_bytes);

// Writes the join in the written form of write_relation (or in a delimited
// layout, as write_relation_as does) without building it: each result row
// goes to `out` as soon as it is found, so the result costs no memory
// however many rows it has. False when its table would not fit
// `most_bytes`, before anything is written; the pieces written on many
// threads at once then take no more than what is left.
bool write_join_within(const mytype& left, const mytype& right, output_buffer& out,
                       workers& threads, std::uint64_t most_bytes, const table_layout& layout = {});
void write_join(const mytype& left, const mytype& right, output_buffer& out, workers& threads);

// Writes a relation as write_relation_as does, in `layout`, its rows made in
// pieces on every thread of `threads` and written in order, the pieces held
// within `most_bytes`: the same bytes as one thread writes.
void write_relation_in_pieces(output_buffer& out, std::string_view name,
                              const attribute_map& attributes, const column_map& columns,
                              workers& threads, std::uint64_t most_bytes,
                              const table_layout& layout = {});

// The number of rows of the join, counted without building them: the table
// of the right operand and nothing per left row.
std::uint64_t count_join(const mytype& left, const mytype& right, workers& threads);

}  // namespace natjoin
