/*
 * Reads an input for its findings alone, and words those about how its relations meet. check()
 * walks the relations with a visitor that cuts and counts rows but keeps none, holding only the
 * map of attributes so far. Each relation is compared with that map first and added to it
 * afterwards. fold_watch carries what must last between relations: the names joined, the spellings
 * seen, and the running result's row count while it can be known without a join.
 */
#include "run/check.h"

#include <algorithm>
#include <string>

#include "common/row_count.h"
#include "join/plan.h"
#include "run/walk.h"

namespace natjoin {

namespace {

// Takes the rows of a relation and keeps none of them: the cursor still
// cuts each row, so its findings are noted as a run notes them.
class no_rows : public row_sink {
 public:
  // Adds to count rather than setting it, so whoever reuses the sink must zero it between
  // relations.
  void take(mytype&, std::span<text_column* const>, row_cursor& rows) override {
    while (rows.next([](std::size_t, std::string_view, bool) {})) ++count;
  }
  // The rows taken since it was last set to 0.
  std::uint64_t count = 0;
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
    // position counts from 1: when the input ends before relation 3, 2 were held.
    note_missing_relations(findings_, position - 1, relations_);
    return false;
  }
  void relation(line_reader& in, std::size_t) override {
    mytype relation;
    rows_.count = 0;
    relation.read_relation(in, rows_, findings_);
    note_differing_types(findings_, running_, relation.attributes);
    // The running result's rows are not known: no join is made.
    watch_.relation(findings_, findings_.header_line(), relation.name, relation.attributes,
                    rows_.count, running_, [] { return std::optional<std::uint64_t>(); });
    // Last, as both checks above compare with the relations before: were its own names in already,
    // every one would seem shared.
    add_right_attributes(running_, relation.attributes);
  }
  void finish(line_reader& in) override { findings_.note_text_after(in, relations_); }

 private:
  input_findings& findings_;
  std::size_t relations_ = 0;
  attribute_map running_;
  no_rows rows_;
  fold_watch watch_;
};

}  // namespace

void check(const input_bytes& input, input_findings& findings) {
  line_reader in(input);
  check_visitor visitor(findings);
  walk_relations(in, visitor);
}

}  // namespace natjoin

namespace natjoin {

namespace {

constexpr std::string_view blanks = " \t";
// The names a finding quotes at most; the rest are counted.
constexpr std::size_t quoted_names = 3;

// Changes A to Z only and asks no locale, so the bytes of a UTF-8 letter outside ASCII stay as
// they are.
char lower_ascii(char byte) { return byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte; }

std::string lower_case(std::string_view name) {
  std::string lower(name);
  for (char& byte : lower) byte = lower_ascii(byte);
  return lower;
}

std::uint64_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

bool has_upper_case(std::string_view name) {
  return std::any_of(name.begin(), name.end(),
                     [](char byte) { return byte >= 'A' && byte <= 'Z'; });
}

// "'a', 'b' and 'c'", or "'a', 'b', 'c' and 4 more".
template <typename name_vector>
std::string quoted_list(const name_vector& names) {
  std::string text;
  // Up to four names are all shown; of five, three are shown and 2 counted, so the count is never
  // 1.
  const std::size_t shown = names.size() > quoted_names + 1 ? quoted_names : names.size();
  for (std::size_t at = 0; at < shown; ++at) {
    if (at > 0) text += at + 1 == names.size() ? " and " : ", ";
    text += escaped_input(names[at]);
  }
  if (shown < names.size()) text += " and " + std::to_string(names.size() - shown) + " more";
  return text;
}

}  // namespace

std::string grouped_count(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string text;
  for (std::size_t at = 0; at < digits.size(); ++at) {
    // A comma goes where the digits left are a multiple of three: 1234567 gets one with 6 left and
    // one with 3 left, giving 1,234,567.
    if (at > 0 && (digits.size() - at) % 3 == 0) text += ',';
    text += digits[at];
  }
  return text;
}

// Expects running without this relation's attributes. known_rows_ follows the running result
// through products: 3 rows, then 4 that share no name, give 12, and 5 more such rows give 60. A
// join on a shared name makes the count unknown again.
void fold_watch::relation(input_findings& findings, std::uint64_t line, std::string_view name,
                          const attribute_map& attributes, std::uint64_t rows,
                          const attribute_map& running, const rows_function& rows_of_running) {
  if (!findings.noting() || attributes.empty()) return;
  note_blank_ends(findings, line, attributes);
  note_letter_case(findings, line, attributes, running);
  if (running.empty()) {
    known_rows_ = rows;
  } else {
    const shared_names shared = find_shared_names(running, attributes);
    if (shared.common.empty()) {
      std::optional<std::uint64_t> running_rows = rows_of_running();
      // The caller's count goes first; the one tracked here stands in when the caller has none, as
      // under check().
      if (!running_rows) running_rows = known_rows_;
      // A relation without rows makes a product of none, whatever the rows
      // before.
      if (!running_rows && rows == 0) running_rows = 0;
      note_product(findings, line, name, !shared.differing.empty(), rows, running_rows);
      // Reset before the multiplication, so that a product too large leaves the count unknown
      // instead of stale.
      known_rows_.reset();
      if (running_rows) {
        try {
          known_rows_ = multiply_rows(*running_rows, rows);
        } catch (const result_too_large&) {
        }
      }
    } else {
      known_rows_.reset();
    }
  }
  joined_.emplace_back(name);
}

void fold_watch::note_blank_ends(input_findings& findings, std::uint64_t line,
                                 const attribute_map& attributes) {
  std::vector<std::string_view> blanked;
  for (const auto& [attribute, type] : attributes) {
    if (attribute.empty()) continue;
    if (blanks.find(attribute.front()) != std::string_view::npos ||
        blanks.find(attribute.back()) != std::string_view::npos) {
      blanked.push_back(attribute);
    }
  }
  if (blanked.empty()) return;
  if (std::string* text = findings.add(line)) {
    *text = (blanked.size() == 1 ? "the name " : "the names ") + quoted_list(blanked) +
            (blanked.size() == 1 ? " begins or ends with a blank" : " begin or end with a blank") +
            (blanked.size() == 1 ? ", which is part of the name: it joins"
                                 : ", which is part of the name: each joins") +
            " only with a name of the same bytes";
  }
}

// Looks for a twin in two places: an earlier name in lower case is found in running itself, one
// with capitals through folded_, keyed by the hash of its lower-case form. After "city", "CITY" is
// found the first way; after "City", "city" is found the second way.
void fold_watch::note_letter_case(input_findings& findings, std::uint64_t line,
                                  const attribute_map& attributes, const attribute_map& running) {
  // The relation's own names are looked up among those before it only (the
  // running result's), then added. A name the running result has as it is
  // is joined on, whatever other spellings it has.
  std::vector<std::string_view> differing;
  std::vector<std::string_view> before;
  for (const auto& [attribute, type] : attributes) {
    if (running.contains(attribute)) continue;
    const bool upper = has_upper_case(attribute);
    const std::string lower = upper ? lower_case(attribute) : std::string();
    const std::string_view folded = upper ? std::string_view(lower) : attribute;
    std::string_view twin;
    if (upper && running.contains(folded)) {
      // Taken from running's key, not from folded, which views lower and would dangle after this
      // pass.
      twin = running.find(folded)->first;
    } else if (const auto other = folded_.find(hash_of(folded));
               other != folded_.end() && lower_case(other->second) == folded) {
      // Equal hashes do not prove equal names, hence the comparison of the lower-case forms as
      // well.
      twin = other->second;
    } else {
      continue;
    }
    differing.push_back(attribute);
    before.push_back(twin);
  }
  // Only names with capitals need an entry. This runs after the lookups, so two spellings within
  // one relation are not set against each other, and before the return below, so later relations
  // are compared with these names even when nothing differs here.
  for (const auto& [attribute, type] : attributes) {
    if (has_upper_case(attribute)) folded_.try_emplace(hash_of(lower_case(attribute)), attribute);
  }
  if (differing.empty()) return;
  if (std::string* text = findings.add(line)) {
    *text =
        (differing.size() == 1 ? "the name " : "the names ") + quoted_list(differing) + " differ" +
        (differing.size() == 1 ? "s" : "") + " only in letter case from " + quoted_list(before) +
        " of a relation before: names are compared byte for byte, so " +
        (differing.size() == 1 ? "it is not joined on that one" : "they are not joined on those");
  }
}

void fold_watch::note_product(input_findings& findings, std::uint64_t line, std::string_view name,
                              bool names_shared, std::uint64_t rows,
                              std::optional<std::uint64_t> running_rows) {
  // Without stating() only the line is handed to add(), and the product is neither computed nor
  // worded.
  if (!findings.stating()) {
    findings.add(line);
    return;
  }
  const std::vector<std::string>& joined = joined_;
  // With a name shared under unlike type texts, a bare "share no attribute" would be untrue, so
  // the text is narrowed.
  const std::string_view shared = names_shared ? " of the same type text" : "";
  std::string text;
  if (joined.size() == 1) {
    text = escaped_input(joined[0]) + " and " + escaped_input(name) + " share no attribute" +
           std::string(shared) + ": their product has ";
  } else {
    text = escaped_input(name) + " shares no attribute" + std::string(shared) +
           " with the join of " + quoted_list(joined) + ": their product has ";
  }
  // An unknown count leaves the product relative: 1200 rows read as "1,200 rows for each row of
  // that join".
  if (!running_rows) {
    text += grouped_count(rows) + (rows == 1 ? " row" : " rows") + " for each row of that join";
  } else {
    try {
      const std::uint64_t product = multiply_rows(*running_rows, rows);
      text += grouped_count(product) + (product == 1 ? " row" : " rows");
    } catch (const result_too_large&) {
      text += "more than " + grouped_count(~std::uint64_t{0}) + " rows";
    }
  }
  findings.state(line, std::move(text));
}

}  // namespace natjoin
