/*
 * Plans a natural join from the operands' attribute maps alone, without reading a row. The names
 * shared under one type text are found first, and the right operand's places are then split by
 * them, so both steps must be given the same right map. A two-way plan then merges both maps to
 * find each result attribute's source. A fold repeats the first two steps against a growing
 * result, tracking each name's origin beside it.
 */
#include "join/plan.h"

#include <iterator>
#include <map>

namespace natjoin {

shared_names find_shared_names(const attribute_map& left, const attribute_map& right) {
  shared_names shared;
  const bool from_left = left.size() <= right.size();
  const attribute_map& smaller = from_left ? left : right;
  const attribute_map& larger = from_left ? right : left;
  for (const auto& [attribute, type] : smaller) {
    const auto other = larger.find(attribute);
    if (other == larger.end()) continue;
    // The views point into the left map, which is `larger` when the names
    // come from the right.
    const std::string_view name = from_left ? attribute : other->first;
    (other->second == type ? shared.common : shared.differing).push_back(name);
  }
  // A shared name is counted in both sizes and sits in exactly one of the lists, so it is taken
  // off once: 3 and 3 names, one common and one differing, give 4.
  shared.result_attributes =
      left.size() + right.size() - shared.common.size() - shared.differing.size();
  return shared;
}

right_places place_right(const attribute_map& right, const shared_names& shared) {
  // The common names come in name order, as the map's do: one walk pairs
  // them.
  right_places places;
  places.key.reserve(shared.common.size());
  places.kept.reserve(right.size() - shared.common.size());
  std::size_t next_common = 0;
  std::size_t place = 0;
  for (const auto& [attribute, type] : right) {
    // A differing name is not in the common list, so its place goes to kept. For right names b, c,
    // d with only b common, key is 0 and kept is 1, 2.
    if (next_common < shared.common.size() && shared.common[next_common] == attribute) {
      places.key.push_back(place);
      ++next_common;
    } else {
      places.kept.push_back(place);
    }
    ++place;
  }
  return places;
}

void add_right_attributes(attribute_map& attributes, const attribute_map& right) {
  for (const auto& [attribute, type] : right) attributes.insert_or_assign(attribute, type);
}

join_plan plan_join(const attribute_map& left, const attribute_map& right) {
  join_plan plan;
  plan.shared = find_shared_names(left, right);
  plan.right = place_right(right, plan.shared);
  plan.left_key.reserve(plan.shared.common.size());
  plan.sources.reserve(plan.shared.result_attributes);
  plan.attributes = left;
  add_right_attributes(plan.attributes, right);

  // Both maps are in name order, and so is the result: one walk over both
  // finds every result attribute's source.
  auto left_at = left.begin();
  auto right_at = right.begin();
  std::size_t left_place = 0;
  std::size_t right_place = 0;
  std::size_t next_common = 0;
  std::size_t kept_index = 0;
  while (left_at != left.end() || right_at != right.end()) {
    // A side that has ended counts as the greater, so the other is drained; the loop condition
    // leaves at least one to read.
    const int order = left_at == left.end()     ? 1
                      : right_at == right.end() ? -1
                                                : left_at->first.compare(right_at->first);
    if (order < 0) {
      plan.sources.push_back({false, left_place, 0});
      ++left_at;
      ++left_place;
      continue;
    }
    const bool common = order == 0 && next_common < plan.shared.common.size() &&
                        plan.shared.common[next_common] == right_at->first;
    if (common) {
      plan.left_key.push_back(left_place);
      plan.sources.push_back({false, left_place, 0});
      ++next_common;
    } else {
      // Right sources are counted in the order place_right listed them, so kept[kept_index] equals
      // right_place.
      plan.sources.push_back({true, right_place, kept_index++});
    }
    // A shared name moves both sides on even when its types differ; otherwise the left would give
    // it a second source.
    if (order == 0) {
      ++left_at;
      ++left_place;
    }
    ++right_at;
    ++right_place;
  }
  return plan;
}

fold_plan plan_fold(const std::vector<const attribute_map*>& relations) {
  fold_plan plan;
  // The running result's attributes by name, each with its origin.
  std::map<std::string, fold_origin, std::less<>> origins;
  for (std::size_t relation = 0; relation < relations.size(); ++relation) {
    const attribute_map& attributes = *relations[relation];
    if (attributes.empty()) continue;
    const shared_names shared = find_shared_names(plan.attributes, attributes);
    right_places places = place_right(attributes, shared);
    fold_plan::step step{relation, {}, std::move(places.kept)};
    for (std::size_t part = 0; part < places.key.size(); ++part) {
      const std::string_view name = shared.common[part];
      // Each name of the running result has an origin, so the lookup finds one. The name is copied
      // because its view points into plan.attributes, which changes below.
      step.on.push_back({std::string(name), origins.find(name)->second, places.key[part]});
    }
    // A common name keeps the running result's origin (the values are
    // equal); every other one takes the relation's.
    auto next = attributes.begin();
    std::size_t place = 0;
    for (const std::size_t taken : step.taken) {
      // Moves on by the gap alone, so all the steps together pass over the relation at most once.
      std::advance(next, static_cast<std::ptrdiff_t>(taken - place));
      place = taken;
      origins.insert_or_assign(std::string(next->first), fold_origin{relation, taken});
    }
    // Comes after the lookup above: added earlier, this relation's own names would all count as
    // common.
    add_right_attributes(plan.attributes, attributes);
    plan.steps.push_back(std::move(step));
  }
  plan.sources.reserve(origins.size());
  for (const auto& [name, origin] : origins) plan.sources.push_back(origin);
  return plan;
}

}  // namespace natjoin
