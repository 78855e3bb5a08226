/*
 * Reads the two opening lines, then hands the visitor each announced relation in turn, even past
 * the input's end if the visitor agrees.
 */
#include "run/walk.h"

#include "common/progress.h"

namespace natjoin {

// "R,S,T" gives 3, and an empty line gives 1.
std::size_t relations_announced(const mytype& first) { return first.comma(first.command()) + 1; }

void walk_relations(line_reader& in, relation_visitor& visitor) {
  mytype first;
  first.read_command(in);
  // The command text never changes, so the count is taken once.
  const std::size_t relations = relations_announced(first);
  first.read_line(in);
  visitor.start(first, relations);
  bool ended = false;
  for (std::size_t position = 1; position <= relations; ++position) {
    if (!ended && in.unread().empty()) {
      ended = true;
      // Leaves without calling finish, so a visitor that declines must complete its work in
      // input_ends_before.
      if (!visitor.input_ends_before(position)) return;
    }
    run_progress::shared().step(run_step::reading, position, relations);
    visitor.relation(in, position);
  }
  visitor.finish(in);
}

}  // namespace natjoin
