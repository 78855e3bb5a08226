// The plan of a join from the operands' attributes alone: the shared names,
// the right operand's places and where each result attribute comes from.
#include "join/plan.h"

#include <gtest/gtest.h>

#include <string>

namespace natjoin {
namespace {

// An empty list becomes a dash, so that it stays visible in the compared text; the names b and c
// give "b c".
std::string names_text(const std::vector<std::string_view>& names) {
  if (names.empty()) return "-";
  std::string text;
  for (const std::string_view name : names) text.append(text.empty() ? "" : " ").append(name);
  return text;
}

// Takes the same form as names_text, with places in the order the plan holds them: 1 and 2 give "1
// 2".
std::string places_text(const std::vector<std::size_t>& places) {
  if (places.empty()) return "-";
  std::string text;
  for (const std::size_t place : places) {
    text.append(text.empty() ? "" : " ").append(std::to_string(place));
  }
  return text;
}

// The plan as "on COMMON | differ DIFFERING | NAME TYPE=Lk or Rk ... | key
// Lk=Rk ... | kept RIGHT ...", each result attribute with the operand and the
// place it takes its values from.
std::string plan_text(const attribute_map& left, const attribute_map& right) {
  const join_plan plan = plan_join(left, right);
  // The loop below steps one attribute iterator per source, so unequal counts could take it past
  // the end. The message returned here matches no expected text, and the case fails.
  if (plan.sources.size() != plan.attributes.size()) return "one source per attribute missed";
  std::string text = "on " + names_text(plan.shared.common) + " | differ " +
                     names_text(plan.shared.differing) + " |";
  // Sources and attributes are both in name order, so the first source belongs to the first
  // attribute, and so on.
  auto attribute = plan.attributes.begin();
  for (const join_plan::source& source : plan.sources) {
    text.append(" ").append(attribute->first).append(" ").append(attribute->second);
    text.append(source.from_right ? "=R" : "=L").append(std::to_string(source.place));
    // Only right sources carry a meaningful kept_index; left ones hold 0. A wrong index adds text
    // that no case expects, and one beyond the list makes at() throw, which also fails the test.
    if (source.from_right && plan.right.kept.at(source.kept_index) != source.place) {
      text.append("(kept at ").append(std::to_string(source.kept_index)).append(")");
    }
    ++attribute;
  }
  // The key as pairs of places holding one name, left and right.
  text.append(" | key");
  // The loop below stops at the shorter list, so a difference in length has to be put into the
  // text here.
  if (plan.left_key.size() != plan.right.key.size()) text.append(" of unequal sizes");
  for (std::size_t part = 0; part < plan.left_key.size() && part < plan.right.key.size(); ++part) {
    text.append(" L").append(std::to_string(plan.left_key[part]));
    text.append("=R").append(std::to_string(plan.right.key[part]));
  }
  if (plan.left_key.empty()) text.append(" -");
  text.append(" | kept ").append(places_text(plan.right.kept));
  return text;
}

TEST(join_plan, cases) {
  // The description in `what` is printed only when the texts differ, to tell which row of the
  // table failed.
  struct plan_case {
    const char* what;
    attribute_map left;
    attribute_map right;
    const char* expected;
  };
  // In the second case a is only on the left (L0), b matches (L1, key L1=R0), c has types x and y
  // and so comes from the right (R1), and d is only on the right (R2). Places 1 and 2 are kept.
  // The cases with one smaller operand cover both directions of the shared name lookup.
  const plan_case cases[] = {
      {"no shared name: a product",
       {{"a", "int"}},
       {{"b", "int"}},
       "on - | differ - | a int=L0 b int=R0 | key - | kept 0"},
      {"common and differing names",
       {{"a", "int"}, {"b", "int"}, {"c", "x"}},
       {{"b", "int"}, {"c", "y"}, {"d", "z"}},
       "on b | differ c | a int=L0 b int=L1 c y=R1 d z=R2 | key L1=R0 | kept 1 2"},
      {"the right operand smaller",
       {{"a", "int"}, {"b", "int"}, {"c", "x"}, {"e", "t"}},
       {{"c", "x"}},
       "on c | differ - | a int=L0 b int=L1 c x=L2 e t=L3 | key L2=R0 | kept -"},
      {"the left operand smaller",
       {{"c", "x"}},
       {{"a", "i"}, {"b", "i"}, {"c", "x"}, {"d", "i"}},
       "on c | differ - | a i=R0 b i=R1 c x=L0 d i=R3 | key L0=R2 | kept 0 1 3"},
      {"unsigned byte order, a proper prefix first",
       {{"a", "t"}, {"\xc3\xa9", "t"}},
       {{"B", "t"}, {"ab", "u"}, {"a", "u"}},
       "on - | differ a | B t=R0 a u=R1 ab u=R2 \xc3\xa9 t=L1 | key - | kept 0 1 2"},
      {"every name common",
       {{"a", "t"}, {"b", "u"}},
       {{"a", "t"}, {"b", "u"}},
       "on a b | differ - | a t=L0 b u=L1 | key L0=R0 L1=R1 | kept -"},
      {"an empty type text is a type text like any other",
       {{"a", ""}},
       {{"a", " "}},
       "on - | differ a | a  =R0 | key - | kept 0"},
      {"no attributes on the left", {}, {{"a", "t"}}, "on - | differ - | a t=R0 | key - | kept 0"},
      {"no attributes on either side", {}, {}, "on - | differ - | | key - | kept -"},
  };
  // EXPECT_EQ lets the remaining cases run after one has failed.
  for (const plan_case& test : cases) {
    EXPECT_EQ(plan_text(test.left, test.right), test.expected) << test.what;
  }
}

// Compares addresses, not only text: both maps hold equal names, so a view into the wrong operand
// would read the same.
TEST(join_plan, shared_names_point_into_the_left_and_count_the_union) {
  // Whichever map is smaller, the views are the left map's own names.
  const attribute_map small = {{"b", "int"}, {"c", "x"}};
  const attribute_map large = {{"a", "int"}, {"b", "int"}, {"c", "y"}, {"d", "t"}};
  // With the small map on the left the names come from the map being walked; with it on the right
  // they come from the entries found by lookup.
  for (const bool small_left : {true, false}) {
    const attribute_map& left = small_left ? small : large;
    const attribute_map& right = small_left ? large : small;
    const shared_names shared = find_shared_names(left, right);
    // These two stop the test on a mismatch, so the indexing by 0 below cannot reach into an empty
    // list.
    ASSERT_EQ(names_text(shared.common), "b");
    ASSERT_EQ(names_text(shared.differing), "c");
    EXPECT_EQ(shared.common[0].data(), left.find("b")->first.data());
    EXPECT_EQ(shared.differing[0].data(), left.find("c")->first.data());
    // The union is a, b, c and d whichever operand is on the left: 2 + 4 - 1 - 1.
    EXPECT_EQ(shared.result_attributes, 4u);
  }
}

// The fold's plan as "STEP; STEP; ... | NAME=Rr.p ...": each step as its
// relation's index, "x" for a product, the pairs it matches on as
// NAME:Rr.p=q (the running result's origin, the relation's place) and what it
// takes as +PLACES; then each result attribute with its origin.
std::string fold_text(const std::vector<attribute_map>& relations) {
  // plan_fold takes pointers, which stay valid here because `relations` is not changed while they
  // are in use.
  std::vector<const attribute_map*> pointers;
  for (const attribute_map& relation : relations) pointers.push_back(&relation);
  const fold_plan plan = plan_fold(pointers);
  std::string text;
  for (std::size_t at = 0; at < plan.steps.size(); ++at) {
    const fold_plan::step& step = plan.steps[at];
    // Prints the index among the relations given, not the step's position: with an empty relation
    // 0, the first step prints as 1.
    text.append(at == 0 ? "" : "; ").append(std::to_string(step.relation));
    // Asks by the step's position, since the first step has no matches either and yet is no
    // product.
    if (plan.is_product(at)) text.append(" x");
    for (const fold_plan::match& pair : step.on) {
      text.append(" ").append(pair.name).append(":R").append(std::to_string(pair.left.relation));
      text.append(".").append(std::to_string(pair.left.place));
      text.append("=").append(std::to_string(pair.right_place));
    }
    // A step whose names are all common takes nothing and prints as "+-".
    text.append(" +").append(places_text(step.taken));
  }
  text.append(" |");
  // As in plan_text, equal counts are needed before the two lists are walked together.
  if (plan.sources.size() != plan.attributes.size())
    return text + " one source per attribute missed";
  auto attribute = plan.attributes.begin();
  for (const fold_origin& origin : plan.sources) {
    text.append(" ").append(attribute->first).append("=R").append(std::to_string(origin.relation));
    text.append(".").append(std::to_string(origin.place));
    ++attribute;
  }
  return text;
}

// Each case runs a whole fold, so a wrong origin in an early step also shows in the matches of
// later ones.
TEST(fold_plan, cases) {
  struct fold_case {
    const char* what;
    std::vector<attribute_map> relations;
    const char* expected;
  };
  // In the chain, step 1 matches b, whose origin is R0.1, and takes c from its place 1; step 2
  // therefore matches c at R1.1. In the case with differing types, step 1 replaces a of type t by
  // its own of type u, so the last relation matches a at R1.0 and not at R0.0.
  const fold_case cases[] = {
      {"no relation", {}, " |"},
      {"relations without attributes take no part", {{}, {{"a", "t"}}, {}}, "1 +0 | a=R1.0"},
      {"a chain: the common name keeps the first origin",
       {{{"a", "t"}, {"b", "t"}}, {{"b", "t"}, {"c", "t"}}, {{"c", "t"}, {"d", "t"}}},
       "0 +0 1; 1 b:R0.1=0 +1; 2 c:R1.1=0 +1 | a=R0.0 b=R0.1 c=R1.1 d=R2.1"},
      {"a product, then a match on a name the product brought",
       {{{"a", "t"}}, {{"b", "t"}}, {{"a", "t"}, {"b", "t"}}},
       "0 +0; 1 x +0; 2 a:R0.0=0 b:R1.0=1 +- | a=R0.0 b=R1.0"},
      {"a different type text is not matched on and takes the later origin",
       {{{"a", "t"}, {"k", "t"}}, {{"a", "u"}, {"k", "t"}}, {{"a", "u"}}},
       "0 +0 1; 1 k:R0.1=1 +0; 2 a:R1.0=0 +- | a=R1.0 k=R0.1"},
      {"the first relation with attributes is no product, even after empty ones",
       {{}, {}, {{"b", "t"}}, {{"c", "t"}}},
       "2 +0; 3 x +0 | b=R2.0 c=R3.0"},
  };
  for (const fold_case& test : cases) {
    EXPECT_EQ(fold_text(test.relations), test.expected) << test.what;
  }
}

}  // namespace
}  // namespace natjoin
