// --check: reads an input as a run does and lists what in it is most likely
// a mistake (format/findings.h), writing nothing else; and the findings
// about a whole input that a run and --check make alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format/findings.h"
#include "format/line_reader.h"
#include "format/mytype.h"
#include "os/input_bytes.h"
#include "os/memory_ledger.h"

namespace natjoin {

// Reads `input` as run does (the command line, the skipped second line, as
// many relations as the command line announces), noting into `findings`
// everything the reader notes and what the run notes below, and keeping no
// rows.
void check(const input_bytes& input, input_findings& findings);

// Notes the names `relation` (the relation read last) shares with the
// running result under a different type text: they are not joined on.
void note_differing_types(input_findings& findings, const attribute_map& running,
                          const attribute_map& relation);

// Notes, against the command line, that the input holds only `held` of the
// `relations` it announces. Called when the first missing one is met.
void note_missing_relations(input_findings& findings, std::size_t held, std::size_t relations);

// What the relations of a fold show that is most likely a mistake, noted as
// each one comes to be joined with the running result; the text run, --check
// and the runs and checks of CSV or TSV files all watch their folds here:
// - a name with a blank (" " or a tab) at its start or end, which is part of
//   the name ("country, admin1" in a CSV header names " admin1");
// - a name that differs only in ASCII letter case from one of a relation
//   before (`Country` and `country`), where neither relation has the other
//   spelling: the two are different attributes;
// - a step whose operands share no attribute of the same type text, which
//   pairs every row of the running result with every row of the relation:
//   stated in full with the product's rows, or, where the running result's
//   rows are not known (--check joins nothing), the rows it gives per row of
//   the join before.
// The join itself stays exact: names are compared byte for byte.
class fold_watch {
 public:
  // Notes relation `name` (its `attributes`, `rows` rows), read next, on
  // `line` of its input (its header's), before it is joined with the running
  // result: `running` its attributes (empty before the first relation with
  // attributes); `running_rows` gives its rows, or nothing when they are not
  // known, and is asked only of a product (a run on disk may have to make
  // the joins it holds back to know them). A relation without attributes
  // takes no part and is not noted. The names must outlive the watch (it
  // keeps views of them).
  using rows_function = std::function<std::optional<std::uint64_t>()>;
  void relation(input_findings& findings, std::uint64_t line, std::string_view name,
                const attribute_map& attributes, std::uint64_t rows, const attribute_map& running,
                const rows_function& running_rows);

  // The running result's rows as far as the relations noted tell them
  // without a join: known while every step was a product (or the first).
  std::optional<std::uint64_t> known_rows() const { return known_rows_; }

 private:
  void note_blank_ends(input_findings& findings, std::uint64_t line,
                       const attribute_map& attributes);
  void note_letter_case(input_findings& findings, std::uint64_t line,
                        const attribute_map& attributes, const attribute_map& running);
  void note_product(input_findings& findings, std::uint64_t line, std::string_view name,
                    bool names_shared, std::uint64_t rows,
                    std::optional<std::uint64_t> running_rows);

  // The relations in the running result, for the product's text.
  std::vector<std::string> joined_;
  std::optional<std::uint64_t> known_rows_;
  // The names seen that hold an upper-case letter, by the hash of their
  // bytes in lower case, each with its first spelling: a name in lower case
  // alone is found in the running result's map by its own bytes, so a
  // header of such names costs nothing here.
  std::unordered_map<std::uint64_t, std::string_view, std::hash<std::uint64_t>, std::equal_to<>,
                     charged_allocator<std::pair<const std::uint64_t, std::string_view>>>
      folded_;
};

// A count as the run's warnings write it: digits in groups of three,
// "42,597,675".
std::string grouped_count(std::uint64_t count);

}  // namespace natjoin
