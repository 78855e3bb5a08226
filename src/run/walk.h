// The one walk over an input's relations, which the run, --explain, --check
// and --export share: the command line and the number of relations it
// announces (its "," plus one, counted once), the second line, which nothing
// uses, then each relation in turn, handed to a visitor that reads it its
// own way (echoed, joined, described, checked or exported).
#pragma once

#include <cstddef>

#include "format/line_reader.h"
#include "format/mytype.h"

namespace natjoin {

// What a walk over the relations calls, in this order: start once; then,
// for each relation, input_ends_before (only before the first relation that
// the input no longer holds, and only once) and relation; then finish.
class relation_visitor {
 public:
  virtual ~relation_visitor() = default;

  // `first` holds the command line (command_text) and the second line
  // (line); `relations` is the number the command line announces.
  virtual void start(const mytype& first, std::size_t relations) = 0;
  // The input has ended before relation `position`: this and the rest are
  // read as relations without attributes. Returns whether to go on reading
  // them (a run does: each leaves the result as it is).
  virtual bool input_ends_before(std::size_t position) = 0;
  // Relation `position` (from 1) is next in `in`; the visitor reads it.
  virtual void relation(line_reader& in, std::size_t position) = 0;
  // After the last relation read, with `in` where the relations end.
  virtual void finish(line_reader& in) = 0;
};

// The number of relations the command line in `first` announces: its ","
// plus one.
std::size_t relations_announced(const mytype& first);

// Walks the relations of `in`, from its first line, through `visitor`. Each
// relation's reading is noted in the run's progress (common/progress.h).
void walk_relations(line_reader& in, relation_visitor& visitor);

}  // namespace natjoin
