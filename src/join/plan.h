// The plan of a natural join: what the two operands' attributes alone say
// about it, worked out here once for every part that joins or describes a
// join (the join in memory, the join on disk, --explain and --export), and
// the plan of a whole fold for the writers that hand it to another engine.
//
// A name is common when both operands have it with the same type text: the
// join matches on it and the result takes the left value. A name both have
// under different type texts is not matched on, and the result takes the
// right operand's value. The result's attributes are the union of both, with
// the right type text where both have a name.
//
// An attribute's place is its position in its operand's name order, from 0:
// the order of the operand's attribute_map and of its columns.
//
// Three levels, each costing only what its callers need: the shared names
// (for a step that only asks whether there are common attributes, or
// describes them), the right operand's places (for a step that splits right
// rows by their key), and the whole plan (for a step that builds or writes
// the result's columns anyway).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "format/mytype.h"

namespace natjoin {

// The names two operands share, in name order. The views point into the left
// operand's attributes and live as long as that map is unchanged.
struct shared_names {
  std::vector<std::string_view> common;     // same type text: matched on
  std::vector<std::string_view> differing;  // different type texts: not matched on
  std::size_t result_attributes = 0;        // the size of the union of the names
};

// The smaller map's names are looked up in the larger one: time O(smaller ×
// log larger), so that a fold adding a few names at a time to a result of
// thousands stays linear in what it adds.
shared_names find_shared_names(const attribute_map& left, const attribute_map& right);

// The right operand's places: `key`, those of the common names in name
// order; `kept`, every other one ascending, the places a result row takes
// from the right row. Time linear in `right` and `shared`.
struct right_places {
  std::vector<std::size_t> key;
  std::vector<std::size_t> kept;
};
right_places place_right(const attribute_map& right, const shared_names& shared);

// Makes `attributes`, the left operand's, the result's: every name of
// `right` enters with its type text. Time O(right × log result), so that a
// step handed the left operand's map adds only what the right brings.
void add_right_attributes(attribute_map& attributes, const attribute_map& right);

// Everything about a join known before its first row.
struct join_plan {
  // Where one result attribute takes its values: the left row's value at
  // `place` in the left operand, or the right row's at `place` in the right
  // operand, which is kept[kept_index] of `right`.
  struct source {
    bool from_right;
    std::size_t place;
    std::size_t kept_index;
  };

  shared_names shared;
  // The left places of the common names, in name order: left_key[k] and
  // right.key[k] hold the same name.
  std::vector<std::size_t> left_key;
  right_places right;
  attribute_map attributes;     // the result's
  std::vector<source> sources;  // one per result attribute, in name order

  // No common attribute: every pair of rows gives a result row.
  bool is_product() const { return left_key.empty(); }
};

// Time linear in both maps; the result's attributes are copied.
join_plan plan_join(const attribute_map& left, const attribute_map& right);

// The fold of several relations, left to right, as one plan: what --export
// writes for an engine (join.sql, join.json). Relations without attributes
// take no part; each other one is a step that joins it with the running
// result by the rules above. The result's rows come in the order of the
// steps' positions, left to right: the first step's rows in order, each with
// the second step's rows ascending, and so on.
//
// A value's origin is the attribute at `place` (in name order, from 0) of
// the relation at `relation` (its index among the relations given, from 0).
struct fold_origin {
  std::size_t relation;
  std::size_t place;
};

struct fold_plan {
  // One relation matched on the common names it shares with the running
  // result: the name, where the running result takes it from, and its place
  // in the relation.
  struct match {
    std::string name;
    fold_origin left;
    std::size_t right_place;
  };
  struct step {
    std::size_t relation;
    // Empty: the first step, or a product.
    std::vector<match> on;
    // The relation's places whose values the running result takes from now
    // on, ascending: every name but the common ones.
    std::vector<std::size_t> taken;
  };

  std::vector<step> steps;
  attribute_map attributes;          // the result's
  std::vector<fold_origin> sources;  // one per result attribute, in name order

  // Whether steps[index] pairs every row of the running result with every
  // row of its relation.
  bool is_product(std::size_t index) const { return index > 0 && steps[index].on.empty(); }
};

// Time O(sum of the relations' sizes × log of the result's): each step costs
// what its relation brings, not what the running result holds.
fold_plan plan_fold(const std::vector<const attribute_map*>& relations);

}  // namespace natjoin
