// The natural join: an order-preserving hash join.
//
// Build: every right row's key (its values of the common attributes) is
// hashed once into an open-addressing table of row groups, one group per
// distinct key, each listing its right rows in ascending order.
// Probe: the left rows, in order, look up their group.
// Gather: the result is built column by column from the groups, so its rows
// come in left row order and, within one left row, in ascending right row
// order: the order of a nested loop over left and then right rows.

#include <bit>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <new>
#include <vector>

#include "mytype.h"

namespace natjoin {

namespace {

constexpr std::size_t no_group = std::numeric_limits<std::size_t>::max();

std::size_t row_count(const mytype& operand) {
  return operand.columns.empty() ? 0 : operand.columns.begin()->second.size();
}

// The column of `attribute` with exactly `rows` values. An operand whose
// column is missing or short (never one read from text, nor made by this
// join) is read as if the missing values were empty texts; the padded copy
// lives in `padded`.
const text_column& full_column(const mytype& operand, std::string_view attribute,
                               std::size_t rows, std::deque<text_column>& padded) {
  const auto found = operand.columns.find(attribute);
  if (found != operand.columns.end() && found->second.size() >= rows) return found->second;
  text_column& copy = padded.emplace_back();
  if (found != operand.columns.end()) copy = found->second;
  copy.reserve(rows);
  while (copy.size() < rows) copy.push_back({});
  return copy;
}

std::uint64_t mix(std::uint64_t hash, std::string_view value) {
  const std::uint64_t value_hash = std::hash<std::string_view>{}(value);
  hash ^= value_hash + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  return hash;
}

// One hash per row over the key columns, computed a column at a time.
std::vector<std::uint64_t> key_hashes(const std::vector<const text_column*>& key,
                                      std::size_t rows) {
  std::vector<std::uint64_t> hashes(rows, 0);
  for (const text_column* column : key) {
    for (std::size_t row = 0; row < rows; ++row) hashes[row] = mix(hashes[row], (*column)[row]);
  }
  return hashes;
}

bool keys_equal(const std::vector<const text_column*>& left_key, std::size_t left_row,
                const std::vector<const text_column*>& right_key, std::size_t right_row) {
  for (std::size_t part = 0; part < left_key.size(); ++part) {
    if ((*left_key[part])[left_row] != (*right_key[part])[right_row]) return false;
  }
  return true;
}

// The right operand's rows grouped by key: group g holds the right rows
// rows[start[g]] .. rows[start[g + 1] - 1], in ascending order.
class row_groups {
 public:
  row_groups(const std::vector<const text_column*>& key, std::size_t rows) : key_(key) {
    hashes_ = key_hashes(key, rows);
    slots_.assign(std::bit_ceil(std::max<std::size_t>(16, rows + rows / 2 + 1)), no_group);
    std::vector<std::size_t> group_of_row(rows);
    std::vector<std::size_t> sizes;
    for (std::size_t row = 0; row < rows; ++row) {
      std::size_t& slot = find_slot(hashes_[row], key, row);
      if (slot == no_group) {
        slot = first_row_.size();
        first_row_.push_back(row);
        sizes.push_back(0);
      }
      group_of_row[row] = slot;
      ++sizes[slot];
    }
    start_.resize(sizes.size() + 1);
    start_[0] = 0;
    for (std::size_t group = 0; group < sizes.size(); ++group) {
      start_[group + 1] = start_[group] + sizes[group];
    }
    // Rows are placed in ascending order, so each group lists them ascending.
    rows_.resize(rows);
    std::vector<std::size_t>& next = sizes;
    std::copy(start_.begin(), start_.end() - 1, next.begin());
    for (std::size_t row = 0; row < rows; ++row) rows_[next[group_of_row[row]]++] = row;
  }

  // The group whose key equals the left row's key, or no_group.
  std::size_t find(std::uint64_t hash, const std::vector<const text_column*>& left_key,
                   std::size_t left_row) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t index = hash & mask;; index = (index + 1) & mask) {
      const std::size_t group = slots_[index];
      if (group == no_group) return no_group;
      const std::size_t right_row = first_row_[group];
      if (hashes_[right_row] == hash && keys_equal(left_key, left_row, key_, right_row)) {
        return group;
      }
    }
  }

  std::size_t size_of(std::size_t group) const { return start_[group + 1] - start_[group]; }
  const std::size_t* begin_of(std::size_t group) const { return rows_.data() + start_[group]; }
  const std::size_t* end_of(std::size_t group) const { return rows_.data() + start_[group + 1]; }

 private:
  std::size_t& find_slot(std::uint64_t hash, const std::vector<const text_column*>& key,
                         std::size_t row) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t index = hash & mask;; index = (index + 1) & mask) {
      std::size_t& slot = slots_[index];
      if (slot == no_group) return slot;
      const std::size_t other = first_row_[slot];
      if (hashes_[other] == hash && keys_equal(key, row, key, other)) return slot;
    }
  }

  const std::vector<const text_column*>& key_;
  std::vector<std::uint64_t> hashes_;
  std::vector<std::size_t> slots_;
  std::vector<std::size_t> first_row_;
  std::vector<std::size_t> start_;
  std::vector<std::size_t> rows_;
};

// Where a result column takes its values from.
struct column_source {
  const text_column* values;
  bool from_right;
  text_column* target;
};

std::size_t checked_product(std::size_t left, std::size_t right) {
  if (left != 0 && right > std::numeric_limits<std::size_t>::max() / left) throw std::bad_alloc();
  return left * right;
}

}  // namespace

mytype mytype::join(mytype right) const {
  const mytype& left = *this;
  mytype result;
  result.name = "result";

  // An operand without columns takes no part (the left one wins when both
  // have none).
  if (right.columns.empty()) {
    result.columns = left.columns;
    result.attributes = left.attributes;
    return result;
  }
  if (left.columns.empty()) {
    result.columns = std::move(right.columns);
    result.attributes = std::move(right.attributes);
    return result;
  }

  const std::size_t left_rows = row_count(left);
  const std::size_t right_rows = row_count(right);
  std::deque<text_column> padded;

  // Common attributes: the same name and the same type text. Both maps are in
  // name order, so one merge pass finds them.
  std::vector<std::string_view> common;
  for (auto left_it = left.attributes.begin(), right_it = right.attributes.cbegin();
       left_it != left.attributes.end() && right_it != right.attributes.end();) {
    if (left_it->first < right_it->first) {
      ++left_it;
    } else if (right_it->first < left_it->first) {
      ++right_it;
    } else {
      if (left_it->second == right_it->second) common.push_back(left_it->first);
      ++left_it;
      ++right_it;
    }
  }

  // The union of the attributes, with the right type text where both have a
  // name. A column comes from the left operand for a name only it has or a
  // common one, and from the right operand for every other name it has: the
  // value that matches the type text kept.
  result.attributes = left.attributes;
  for (const auto& [attribute, type] : right.attributes) {
    result.attributes.insert_or_assign(attribute, type);
  }
  std::vector<column_source> sources;
  sources.reserve(result.attributes.size());
  for (const auto& [attribute, type] : result.attributes) {
    const bool from_right =
        right.attributes.contains(attribute) &&
        !std::binary_search(common.begin(), common.end(), std::string_view(attribute));
    const text_column& values = from_right ? full_column(right, attribute, right_rows, padded)
                                           : full_column(left, attribute, left_rows, padded);
    text_column& target =
        result.columns.emplace_hint(result.columns.end(), attribute, text_column(values.storage()))
            ->second;
    sources.push_back({&values, from_right, &target});
  }

  if (common.empty()) {
    // The product, left-major.
    const std::size_t total = checked_product(left_rows, right_rows);
    for (const column_source& source : sources) {
      source.target->reserve(total);
      const text_column& values = *source.values;
      for (std::size_t left_row = 0; left_row < left_rows; ++left_row) {
        for (std::size_t right_row = 0; right_row < right_rows; ++right_row) {
          source.target->push_back(values[source.from_right ? right_row : left_row]);
        }
      }
    }
    return result;
  }

  std::vector<const text_column*> left_key;
  std::vector<const text_column*> right_key;
  for (std::string_view attribute : common) {
    left_key.push_back(&full_column(left, attribute, left_rows, padded));
    right_key.push_back(&full_column(right, attribute, right_rows, padded));
  }

  // Build.
  const row_groups groups(right_key, right_rows);

  // Probe.
  const std::vector<std::uint64_t> left_hashes = key_hashes(left_key, left_rows);
  std::vector<std::size_t> match(left_rows);
  std::size_t total = 0;
  for (std::size_t left_row = 0; left_row < left_rows; ++left_row) {
    const std::size_t group = groups.find(left_hashes[left_row], left_key, left_row);
    match[left_row] = group;
    if (group != no_group) total += groups.size_of(group);
  }

  // Gather.
  for (const column_source& source : sources) {
    text_column& target = *source.target;
    const text_column& values = *source.values;
    target.reserve(total);
    for (std::size_t left_row = 0; left_row < left_rows; ++left_row) {
      const std::size_t group = match[left_row];
      if (group == no_group) continue;
      if (source.from_right) {
        for (const std::size_t* row = groups.begin_of(group); row != groups.end_of(group); ++row) {
          target.push_back(values[*row]);
        }
      } else {
        for (std::size_t copies = groups.size_of(group); copies > 0; --copies) {
          target.push_back(values[left_row]);
        }
      }
    }
  }
  return result;
}

}  // namespace natjoin
