// The reference join of the unit tests: relations as plain maps and vectors,
// joined by a nested loop straight from the rules, and seeded random
// relations to join.
#pragma once

#include <cstddef>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace natjoin::test {

// The reference: relations as plain maps and vectors, joined by a nested loop
// straight from the rules.
struct plain_relation {
  std::map<std::string, std::string> attributes;  // name to type text
  std::vector<std::vector<std::string>> rows;     // values in ascending name order
};

inline std::string plain_text(const std::string& name, const plain_relation& relation) {
  // Without attributes nothing closes the header and no empty line follows.
  if (relation.attributes.empty()) return name + "(\n";
  std::string text = name + "(";
  std::size_t item = 0;
  for (const auto& [attribute, type] : relation.attributes)
    text += attribute + " " + type + (++item < relation.attributes.size() ? ", " : ")\n");
  for (const auto& row : relation.rows) {
    for (std::size_t value = 0; value < row.size(); ++value)
      text += (value == 0 ? "" : ",") + row[value];
    text += "\n";
  }
  return text + "\n";
}

inline std::map<std::string, std::string> values_by_name(const plain_relation& relation,
                                                         const std::vector<std::string>& row) {
  std::map<std::string, std::string> values;
  std::size_t value = 0;
  for (const auto& [attribute, type] : relation.attributes) values[attribute] = row[value++];
  return values;
}

inline plain_relation plain_join(const plain_relation& left, const plain_relation& right) {
  if (left.attributes.empty()) return right;
  if (right.attributes.empty()) return left;
  plain_relation result;
  result.attributes = left.attributes;
  for (const auto& [attribute, type] : right.attributes) result.attributes[attribute] = type;
  for (const auto& left_row : left.rows) {
    for (const auto& right_row : right.rows) {
      auto left_values = values_by_name(left, left_row);
      auto right_values = values_by_name(right, right_row);
      bool match = true;
      for (const auto& [attribute, type] : left.attributes) {
        const auto right_type = right.attributes.find(attribute);
        if (right_type != right.attributes.end() && right_type->second == type &&
            left_values[attribute] != right_values[attribute])
          match = false;
      }
      if (!match) continue;
      // Common attributes hold equal values; a name shared under different
      // type texts takes the right value.
      std::vector<std::string> row;
      for (const auto& [attribute, type] : result.attributes)
        row.push_back(right_values.count(attribute) ? right_values[attribute]
                                                    : left_values[attribute]);
      result.rows.push_back(row);
    }
  }
  return result;
}

inline std::size_t pick(std::mt19937& random, std::size_t count) { return random() % count; }

// Few names (a prefix pair, an upper-case and a non-ASCII one) and two type
// texts, so shared names under equal and different types are common; values
// whose plain concatenations collide ("" "01" against "01" ""), so a join key
// must keep the values apart.
inline plain_relation random_relation(std::mt19937& random) {
  static const std::vector<std::string> names = {"B", "a", "ab", "b", "\xc3\xa9"};
  static const std::vector<std::string> types = {"int", "long int"};
  static const std::vector<std::string> values = {
      "1", "01", " 1", "1 ", "-1", "1.5", "12345678", "123456789012345", ""};
  constexpr std::size_t max_attributes = 4;
  constexpr std::size_t max_rows = 6;
  plain_relation relation;
  const std::size_t attribute_count = pick(random, max_attributes + 1);
  while (relation.attributes.size() < attribute_count)
    relation.attributes[names[pick(random, names.size())]] = types[pick(random, types.size())];
  if (attribute_count == 0) return relation;
  // A single empty value would be written as the empty line that ends a relation.
  const std::size_t value_count = attribute_count == 1 ? values.size() - 1 : values.size();
  const std::size_t row_count = pick(random, max_rows + 1);
  for (std::size_t row = 0; row < row_count; ++row) {
    relation.rows.emplace_back();
    for (std::size_t value = 0; value < attribute_count; ++value)
      relation.rows.back().push_back(values[pick(random, value_count)]);
  }
  return relation;
}

}  // namespace natjoin::test
