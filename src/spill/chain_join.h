// A running result on disk joined with several small relations in one pass:
// each of its rows read once and looked up in the table of the first
// relation, each match in the next one's, and so on, so that a fold of many
// small relations onto a result on disk writes the result of the whole group
// of steps once instead of once a step.
//
// Order: for each left row in order, the first relation's matching rows in
// ascending row order, for each of them the second's, and so on: the rows
// and order of the steps taken one at a time (mytype::join, spill_join).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "format/delimited.h"
#include "format/mytype.h"
#include "format/output_buffer.h"
#include "spill/budget.h"
#include "spill/spill_file.h"
#include "spill/spilled_relation.h"

namespace natjoin {

// The memory the table of a relation of `rows` rows and `width` attributes
// takes in a chain join, whatever the running result it is joined with.
std::uint64_t chain_table_bytes(std::uint64_t rows, std::size_t width);
// Whether such a relation may join a chain whose tables take `held` bytes:
// its table fits beside theirs in the share of a join's tables (and, with
// the knob for tests, its rows in one block).
bool chain_takes(const spill_space& space, std::uint64_t held, std::uint64_t rows,
                 std::size_t width);

// The relations of a chain, in fold order, each one's rows kept as the
// records of its table (key word, key references, kept references), all in
// one file: however many wait, they hold one file open.
class chain_steps {
 public:
  struct step {
    attribute_map attributes;
    std::uint64_t rows;
    // Its records are the words [begin, end) of the file.
    std::uint64_t begin;
    std::uint64_t end;
  };

  // Adds `right` as the next step, joined with a running result of
  // attributes `left` (those the steps before it give). A relation split as
  // it was read was split by the key of that join.
  void add(spill_space& space, const attribute_map& left, const spilled_relation& right);
  // Forgets the first `count` steps; the file goes with the last.
  void drop_first(std::size_t count);

  bool empty() const { return steps_.empty(); }
  std::size_t size() const { return steps_.size(); }
  const step& operator[](std::size_t index) const { return steps_[index]; }
  const spill_file& file() const { return *file_; }
  // How many steps, from the first, one chain join takes now (at least one
  // when there are any: a table that fitted when its relation came is taken
  // even if the working memory gave way to values kept whole since).
  std::size_t takes_now(const spill_space& space) const;
  // The bytes their tables take together (chain_table_bytes).
  std::uint64_t table_bytes() const { return table_bytes_; }

 private:
  std::unique_ptr<spill_file> file_;
  std::vector<step> steps_;
  std::uint64_t table_bytes_ = 0;
};

// The fold of `left` with the first `count` of `steps` in turn, as a
// relation on disk named "result".
spilled_relation spill_chain_join(spill_space& space, const spilled_relation& left,
                                  const chain_steps& steps, std::size_t count);
// The fold of `left` with every one of `steps` written to `out` as
// spill_write_join writes one step, in `layout`.
void spill_write_chain_join(spill_space& space, const spilled_relation& left,
                            const chain_steps& steps, output_buffer& out,
                            const table_layout& layout = {});

}  // namespace natjoin
