// What a fold's steps show that is most likely a mistake (fold_watch): a
// product and its rows, names with blanks at their ends, names that differ
// only in letter case; each listed as --check lists it.
#include "run/check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace natjoin {
namespace {

// One relation of a fold: its name, its attribute names (each of the empty
// type text unless given as "name:type") and its rows.
struct relation_given {
  std::string name;
  std::vector<std::string> attributes;
  std::uint64_t rows = 1;
};

// The listing of a fold of `relations`, each on the line of its position,
// the running result's rows given as `running_rows` gives them.
std::string listed_fold(const std::vector<relation_given>& relations,
                        std::optional<std::uint64_t> running_rows = std::nullopt) {
  input_findings findings(findings_kept::listed);
  fold_watch watch;
  attribute_map running;
  for (std::size_t at = 0; at < relations.size(); ++at) {
    attribute_map attributes;
    for (const std::string& each : relations[at].attributes) {
      const std::size_t colon = each.find(':');
      const std::string_view whole(each);
      attributes.emplace(whole.substr(0, colon),
                         colon == std::string::npos ? std::string_view() : whole.substr(colon + 1));
    }
    watch.relation(findings, at + 1, relations[at].name, attributes, relations[at].rows, running,
                   [&] { return running_rows; });
    for (const auto& [name, type] : attributes) running.insert_or_assign(name, type);
  }
  std::string text;
  for (const std::string& line : findings.listed()) text += line + "\n";
  return text;
}

TEST(fold_watch, products_and_their_rows) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::vector<relation_given> relations;
    std::optional<std::uint64_t> running_rows;
    std::string listed;
  } cases[] = {
      // A common attribute: no finding.
      {{{"R", {"a"}, 3}, {"S", {"a", "b"}, 4}}, std::nullopt, ""},
      {{{"cities", {"city"}, 2345}, {"iso3166", {"code"}, 18165}},
       std::nullopt,
       "2: 'cities' and 'iso3166' share no attribute: their product has 42,596,925 rows\n"},
      // Products after products alone are known without a join.
      {{{"R", {"a"}, 2}, {"S", {"b"}, 3}, {"T", {"c"}, 5}},
       std::nullopt,
       "2: 'R' and 'S' share no attribute: their product has 6 rows\n"
       "3: 'T' shares no attribute with the join of 'R' and 'S': their product has 30 rows\n"},
      // After a join, not known unless the caller says.
      {{{"R", {"a"}, 2}, {"S", {"a"}, 3}, {"T", {"c"}, 5}},
       std::nullopt,
       "3: 'T' shares no attribute with the join of 'R' and 'S': their product has 5 rows for "
       "each row of that join\n"},
      {{{"R", {"a"}, 2}, {"S", {"a"}, 3}, {"T", {"c"}, 5}},
       7,
       "3: 'T' shares no attribute with the join of 'R' and 'S': their product has 35 rows\n"},
      // No rows on one side: none, known either way.
      {{{"R", {"a"}, 2}, {"S", {"a"}, 3}, {"T", {"c"}, 0}},
       std::nullopt,
       "3: 'T' shares no attribute with the join of 'R' and 'S': their product has 0 rows\n"},
      // Past 2^64 - 1 rows: said so, never wrapped.
      {{{"R", {"a"}, most / 2}, {"S", {"b"}, 3}},
       std::nullopt,
       "2: 'R' and 'S' share no attribute: their product has more than "
       "18,446,744,073,709,551,615 rows\n"},
      // A name under another type text is not joined on.
      {{{"R", {"a:int"}, 1}, {"S", {"a:text"}, 1}},
       std::nullopt,
       "2: 'R' and 'S' share no attribute of the same type text: their product has 1 row\n"},
      // A relation without attributes takes no part.
      {{{"R", {"a"}, 1}, {"S", {}, 0}, {"T", {"a"}, 1}}, std::nullopt, ""},
      // The relations joined before are named by the first three.
      {{{"A", {"a"}}, {"B", {"b"}}, {"C", {"c"}}, {"D", {"d"}}, {"E", {"e"}}, {"F", {"f"}}},
       std::nullopt,
       "2: 'A' and 'B' share no attribute: their product has 1 row\n"
       "3: 'C' shares no attribute with the join of 'A' and 'B': their product has 1 row\n"
       "4: 'D' shares no attribute with the join of 'A', 'B' and 'C': their product has 1 row\n"
       "5: 'E' shares no attribute with the join of 'A', 'B', 'C' and 'D': their product has 1 "
       "row\n"
       "6: 'F' shares no attribute with the join of 'A', 'B', 'C' and 2 more: their product has "
       "1 row\n"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.listed);
    EXPECT_EQ(each.listed, listed_fold(each.relations, each.running_rows));
  }
}

TEST(fold_watch, names_that_look_equal) {
  const struct {
    std::vector<relation_given> relations;
    std::string listed;
  } cases[] = {
      {{{"R", {" admin1", "id"}}},
       "1: the name ' admin1' begins or ends with a blank, which is part of the name: it joins "
       "only with a name of the same bytes\n"},
      {{{"R", {" a", "b ", "c"}}},
       "1: the names ' a' and 'b ' begin or end with a blank, which is part of the name: each "
       "joins only with a name of the same bytes\n"},
      {{{"R", {"id\t", "a b"}}},
       "1: the name 'id\\x09' begins or ends with a blank, which is part of the name: it joins "
       "only with a name of the same bytes\n"},
      {{{"R", {"Country", "id"}}, {"S", {"country", "id"}}},
       "2: the name 'country' differs only in letter case from 'Country' of a relation before: "
       "names are compared byte for byte, so it is not joined on that one\n"},
      {{{"R", {"country", "id"}}, {"S", {"COUNTRY", "id"}}},
       "2: the name 'COUNTRY' differs only in letter case from 'country' of a relation before: "
       "names are compared byte for byte, so it is not joined on that one\n"},
      {{{"R", {"Country", "id"}}, {"S", {"COUNTRY", "id"}}},
       "2: the name 'COUNTRY' differs only in letter case from 'Country' of a relation before: "
       "names are compared byte for byte, so it is not joined on that one\n"},
      // Within one relation both are its own attributes.
      {{{"R", {"Country", "country"}}}, ""},
      // A spelling the running result has as it is is joined on.
      {{{"R", {"Country", "id"}}, {"S", {"country", "id"}}, {"T", {"country", "id"}}},
       "2: the name 'country' differs only in letter case from 'Country' of a relation before: "
       "names are compared byte for byte, so it is not joined on that one\n"},
      // Letters beyond ASCII are left as they are.
      {{{"R", {"\xc3\x89t\xc3\xa9", "id"}}, {"S", {"\xc3\xa9t\xc3\xa9", "id"}}}, ""},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.listed);
    EXPECT_EQ(each.listed, listed_fold(each.relations));
  }
}

TEST(fold_watch, a_run_states_a_few_products_and_counts_the_rest) {
  input_findings findings(findings_kept::counted);
  fold_watch watch;
  attribute_map running;
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
  for (std::size_t at = 0; at < names.size(); ++at) {
    attribute_map attributes{{names[at], ""}};
    watch.relation(findings, 3 * at + 3, names[at], attributes, 2, running,
                   [] { return std::optional<std::uint64_t>(); });
    running.emplace(names[at], "");
  }
  ASSERT_EQ(input_findings::most_stated, findings.stated().size());
  EXPECT_EQ("'a' and 'b' share no attribute: their product has 4 rows", findings.stated()[0]);
  EXPECT_EQ(names.size() - 1 - input_findings::most_stated, findings.lines());
}

TEST(fold_watch, counts_in_groups_of_three_digits) {
  EXPECT_EQ("0", grouped_count(0));
  EXPECT_EQ("999", grouped_count(999));
  EXPECT_EQ("1,000", grouped_count(1000));
  EXPECT_EQ("42,597,675", grouped_count(42597675));
  EXPECT_EQ("18,446,744,073,709,551,615", grouped_count(std::numeric_limits<std::uint64_t>::max()));
}

}  // namespace
}  // namespace natjoin
