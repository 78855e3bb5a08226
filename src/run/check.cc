#include "run/check.h"

#include <string>

#include "join/plan.h"
#include "run/walk.h"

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

namespace {

// --check: each relation read with its findings noted and no rows kept, and
// the names it shares with the relations before under other type texts.
class check_visitor : public relation_visitor {
 public:
  explicit check_visitor(input_findings& findings) : findings_(findings) {}

  void start(const mytype& first, std::size_t relations) override {
    relations_ = relations;
    findings_.note_second_line(first.line);
  }
  bool input_ends_before(std::size_t position) override {
    note_missing_relations(findings_, position - 1, relations_);
    return false;
  }
  void relation(line_reader& in, std::size_t) override {
    mytype relation;
    relation.read_relation(in, rows_, findings_);
    note_differing_types(findings_, running_, relation.attributes);
    add_right_attributes(running_, relation.attributes);
  }
  void finish(line_reader& in) override { findings_.note_text_after(in, relations_); }

 private:
  input_findings& findings_;
  std::size_t relations_ = 0;
  attribute_map running_;
  no_rows rows_;
};

}  // namespace

void check(const input_bytes& input, input_findings& findings) {
  line_reader in(input);
  check_visitor visitor(findings);
  walk_relations(in, visitor);
}

}  // namespace natjoin
