#include "run/check.h"

#include <string>

#include "join/plan.h"
#include "run/driver.h"

namespace natjoin {

namespace {

// Takes the rows of a relation and keeps none of them: the cursor still
// cuts each row, so its findings are noted as a run notes them.
class no_rows : public row_sink {
 public:
  void take(mytype&, std::span<text_column* const>, row_cursor& rows) override {
    while (rows.next([](std::size_t, std::string_view, bool) {})) {
    }
  }
};

}  // namespace

void note_differing_types(input_findings& findings, const attribute_map& running,
                          const attribute_map& relation) {
  if (running.empty() || relation.empty()) return;
  const shared_names shared = find_shared_names(running, relation);
  for (const std::string_view name : shared.differing) {
    std::string* text = findings.add(findings.header_line());
    if (text == nullptr) continue;
    *text = "the attribute " + escaped_input(name) + " has the type " +
            escaped_input(relation.find(name)->second) + " here and " +
            escaped_input(running.find(name)->second) +
            " in the join of the relations before: it is not joined on, and the result takes "
            "this relation's value and type";
  }
}

void note_missing_relations(input_findings& findings, std::size_t held, std::size_t relations) {
  if (std::string* text = findings.add(1)) {
    const std::size_t missing = relations - held;
    *text = "the command line announces " + std::to_string(relations) +
            (relations == 1 ? " relation" : " relations") + " (one more than its ','), and the " +
            "input holds " + std::to_string(held) + ": the missing " + std::to_string(missing) +
            (missing == 1 ? " is read as a relation" : " are read as relations") +
            " without attributes";
  }
}

void check(std::string_view input, std::shared_ptr<const void> storage, bool padded,
           input_findings& findings) {
  line_reader in(input, std::move(storage), padded);
  mytype first;
  first.read_command(in);
  const std::size_t relations = relations_announced(first);
  first.read_line(in);
  findings.note_second_line(first.line);

  attribute_map running;
  no_rows rows;
  for (std::size_t position = 1; position <= relations; ++position) {
    if (in.position() == input.size()) {
      note_missing_relations(findings, position - 1, relations);
      return;
    }
    mytype relation;
    relation.read_relation(in, &rows, &findings);
    note_differing_types(findings, running, relation.attributes);
    add_right_attributes(running, relation.attributes);
  }
  findings.note_text_after(in, relations);
}

}  // namespace natjoin
