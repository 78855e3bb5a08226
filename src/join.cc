// The natural join: an order-preserving hash join.
//
// Plan: the common attributes, the result's attributes and where each result
// column takes its values from are resolved once, by name, before any row.
// Build: every right row's key (its values of the common attributes) is
// hashed once into an open-addressing table of row groups, one group per
// distinct key, each listing its right rows in ascending order.
// Probe: the left rows, in order, look up their group.
// The matches are then gathered into columns (join), written out as they
// come (write_join) or only counted (count_join). Rows come in left row order
// and, within one left row, in ascending right row order: the order of a
// nested loop over left and then right rows.

#include <bit>
#include <cstring>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "large_allocator.h"
#include "mytype.h"
#include "text_format.h"

namespace natjoin {

namespace {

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

using key_columns = std::vector<const text_column*>;

std::uint64_t mix(std::uint64_t word) {
  word *= 0xbf58476d1ce4e5b9ULL;
  return word ^ (word >> 31);
}

// Values are mostly short: they are hashed eight bytes at a time.
std::uint64_t value_hash(std::string_view value, std::uint64_t hash) {
  hash = mix(hash ^ value.size());
  const char* bytes = value.data();
  std::size_t left = value.size();
  for (; left >= sizeof(std::uint64_t); left -= sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    hash = mix(hash ^ word) * 0x9e3779b97f4a7c15ULL;
    bytes += sizeof word;
  }
  // The last one to seven bytes, read without a loop and without reading
  // past the value: two overlapping 4-byte loads, or three single bytes.
  std::uint64_t tail = 0;
  if (left >= 4) {
    std::uint32_t first;
    std::uint32_t last;
    std::memcpy(&first, bytes, sizeof first);
    std::memcpy(&last, bytes + left - 4, sizeof last);
    tail = std::uint64_t{first} << 32 | last;
  } else if (left > 0) {
    tail = std::uint64_t{static_cast<unsigned char>(bytes[0])} << 16 |
           std::uint64_t{static_cast<unsigned char>(bytes[left / 2])} << 8 |
           static_cast<unsigned char>(bytes[left - 1]);
  }
  return mix(hash ^ tail) * 0x9e3779b97f4a7c15ULL;
}

// The seed differs from run to run (it comes from where the program was
// loaded), so that no input can be made to collide on purpose; the output
// never depends on it.
std::uint64_t hash_seed() {
  static const std::uint64_t seed = mix(reinterpret_cast<std::uintptr_t>(&hash_seed));
  return seed;
}

std::uint64_t row_hash(const key_columns& key, std::size_t row) {
  std::uint64_t hash = hash_seed();
  for (const text_column* column : key) hash = value_hash((*column)[row], hash);
  return hash ^ (hash >> 29);
}

bool keys_equal(const key_columns& left_key, std::size_t left_row, const key_columns& right_key,
                std::size_t right_row) {
  for (std::size_t part = 0; part < left_key.size(); ++part) {
    if ((*left_key[part])[left_row] != (*right_key[part])[right_row]) return false;
  }
  return true;
}

// Everything about a join that is known before its first row.
struct join_plan {
  struct source {
    const text_column* values;
    bool from_right;
  };

  join_plan(const mytype& left, const mytype& right)
      : left_rows(left.row_count()), right_rows(right.row_count()) {
    const std::vector<std::string_view> common = left.shared_attributes(right).common;
    for (std::string_view attribute : common) {
      left_key.push_back(&full_column(left, attribute, left_rows, padded));
      right_key.push_back(&full_column(right, attribute, right_rows, padded));
    }

    // The union of the attributes, with the right type text where both have
    // a name. A column comes from the left operand for a name only it has or
    // a common one, and from the right operand for every other name it has:
    // the value that matches the type text kept.
    attributes = left.attributes;
    for (const auto& [attribute, type] : right.attributes) {
      attributes.insert_or_assign(attribute, type);
    }
    sources.reserve(attributes.size());
    for (const auto& [attribute, type] : attributes) {
      const bool from_right =
          right.attributes.contains(attribute) &&
          !std::binary_search(common.begin(), common.end(), std::string_view(attribute));
      const text_column& values = from_right ? full_column(right, attribute, right_rows, padded)
                                             : full_column(left, attribute, left_rows, padded);
      sources.push_back({&values, from_right});
    }
  }

  bool is_product() const { return left_key.empty(); }

  std::size_t left_rows;
  std::size_t right_rows;
  std::deque<text_column> padded;
  key_columns left_key;
  key_columns right_key;
  attribute_map attributes;
  std::vector<source> sources;  // one per result attribute, in name order
};

// The right operand's rows grouped by key. Group g holds the right rows
// rows[start[g]] .. rows[start[g + 1] - 1], in ascending order. Row and group
// numbers are stored as `index`, the narrowest type that holds them all.
template <typename index>
class row_groups {
 public:
  using index_type = index;
  static constexpr index none = std::numeric_limits<index>::max();

  row_groups(const key_columns& key, std::size_t rows) : key_(key) {
    slots_.assign(std::bit_ceil(std::max<std::size_t>(16, rows + rows / 2 + 1)), {0, none});
    array<index> group_of_row(rows);
    array<index> sizes;
    // Rows go in small batches whose slots are fetched first, as in probe.
    constexpr std::size_t batch = 16;
    std::uint64_t hashes[batch];
    for (std::size_t begin = 0; begin < rows; begin += batch) {
      const std::size_t end = std::min(rows, begin + batch);
      for (std::size_t row = begin; row < end; ++row) {
        hashes[row - begin] = row_hash(key, row);
        prefetch(hashes[row - begin]);
      }
      for (std::size_t row = begin; row < end; ++row) {
        const std::uint64_t hash = hashes[row - begin];
        slot& found = find_slot(hash, key, row);
        if (found.group == none) {
          found = {fingerprint(hash), static_cast<index>(first_row_.size())};
          first_row_.push_back(static_cast<index>(row));
          sizes.push_back(0);
        }
        group_of_row[row] = found.group;
        ++sizes[found.group];
      }
    }
    // With every key distinct, each group is its one first row: no lists.
    if (first_row_.size() == rows) return;
    start_.resize(sizes.size() + 1);
    start_[0] = 0;
    for (std::size_t group = 0; group < sizes.size(); ++group) {
      start_[group + 1] = static_cast<index>(start_[group] + sizes[group]);
    }
    // Rows are placed in ascending order, so each group lists them ascending.
    rows_.resize(rows);
    array<index>& next = sizes;
    std::copy(start_.begin(), start_.end() - 1, next.begin());
    for (std::size_t row = 0; row < rows; ++row) {
      rows_[next[group_of_row[row]]++] = static_cast<index>(row);
    }
  }

  // Hints for the processor, which change nothing. A lookup of `hash` reads
  // its slot, then the group's first row, then that row's key slots, then
  // their bytes; each stage asks for what the next one reads, once the
  // stage before has brought what it needs near.
  void prefetch(std::uint64_t hash) const {
    __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }
  void prefetch_first_row(std::uint64_t hash) const {
    const slot& candidate = slots_[hash & (slots_.size() - 1)];
    if (candidate.group != none) __builtin_prefetch(&first_row_[candidate.group]);
  }
  void prefetch_key(std::uint64_t hash, bool bytes) const {
    const slot& candidate = slots_[hash & (slots_.size() - 1)];
    if (candidate.group == none || candidate.fingerprint != fingerprint(hash)) return;
    const std::size_t row = first_row_[candidate.group];
    for (const text_column* column : key_) {
      if (bytes) {
        column->prefetch_value(row);
      } else {
        column->prefetch_slot(row);
      }
    }
  }

  // The group whose key equals the left row's key (whose hash is `hash`), or
  // none.
  index find(std::uint64_t hash, const key_columns& left_key, std::size_t left_row) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t position = hash & mask;; position = (position + 1) & mask) {
      const slot& candidate = slots_[position];
      if (candidate.group == none) return none;
      if (candidate.fingerprint == fingerprint(hash) &&
          keys_equal(left_key, left_row, key_, first_row_[candidate.group])) {
        return candidate.group;
      }
    }
  }

  std::size_t size_of(index group) const {
    return start_.empty() ? 1 : start_[group + 1] - start_[group];
  }
  const index* rows_of(index group) const {
    return start_.empty() ? &first_row_[group] : rows_.data() + start_[group];
  }

 private:
  struct slot {
    std::uint32_t fingerprint;
    index group;
  };

  static std::uint32_t fingerprint(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash >> 32);
  }

  slot& find_slot(std::uint64_t hash, const key_columns& key, std::size_t row) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t position = hash & mask;; position = (position + 1) & mask) {
      slot& candidate = slots_[position];
      if (candidate.group == none) return candidate;
      if (candidate.fingerprint == fingerprint(hash) &&
          keys_equal(key, row, key, first_row_[candidate.group])) {
        return candidate;
      }
    }
  }

  template <typename value>
  using array = std::vector<value, large_allocator<value>>;

  const key_columns& key_;
  array<slot> slots_;
  array<index> first_row_;
  array<index> start_;
  array<index> rows_;
};

// Builds the groups with the narrowest row numbers that fit and hands them to
// `body`.
// Looks up every left row's group, in left row order, and hands each to
// `visit(left_row, group)`. Rows go in small batches: their slots are fetched
// for the whole batch first, so that the waits for memory overlap.
template <typename groups_type, typename visit_function>
void probe(const join_plan& plan, const groups_type& groups, visit_function&& visit) {
  constexpr std::size_t batch = 16;
  std::uint64_t hashes[batch];
  for (std::size_t begin = 0; begin < plan.left_rows; begin += batch) {
    const std::size_t end = std::min(plan.left_rows, begin + batch);
    for (std::size_t left_row = begin; left_row < end; ++left_row) {
      hashes[left_row - begin] = row_hash(plan.left_key, left_row);
      groups.prefetch(hashes[left_row - begin]);
    }
    for (std::size_t at = 0; at < end - begin; ++at) groups.prefetch_first_row(hashes[at]);
    for (std::size_t at = 0; at < end - begin; ++at) groups.prefetch_key(hashes[at], false);
    for (std::size_t at = 0; at < end - begin; ++at) groups.prefetch_key(hashes[at], true);
    for (std::size_t left_row = begin; left_row < end; ++left_row) {
      visit(left_row, groups.find(hashes[left_row - begin], plan.left_key, left_row));
    }
  }
}

template <typename body_function>
void with_groups(const join_plan& plan, body_function&& body) {
  if (plan.right_rows < std::numeric_limits<std::uint32_t>::max()) {
    body(row_groups<std::uint32_t>(plan.right_key, plan.right_rows));
  } else {
    body(row_groups<std::uint64_t>(plan.right_key, plan.right_rows));
  }
}

std::size_t checked_product(std::size_t left, std::size_t right) {
  if (left != 0 && right > std::numeric_limits<std::size_t>::max() / left) throw std::bad_alloc();
  return left * right;
}

// Writes one result row: left row `left_row` with right row `right_row`.
void write_row(const join_plan& plan, std::size_t left_row, std::size_t right_row,
               output_buffer& out) {
  const join_plan::source* const last = &plan.sources.back();
  for (const join_plan::source& source : plan.sources) {
    out.append((*source.values)[source.from_right ? right_row : left_row]);
    if (&source != last) out.put(value_separator);
  }
  out.append(line_end);
}

}  // namespace

mytype::shared_names mytype::shared_attributes(const mytype& right) const {
  // Both maps are in name order, so one merge pass finds the shared names.
  shared_names shared;
  for (auto left_it = attributes.cbegin(), right_it = right.attributes.cbegin();
       left_it != attributes.cend() && right_it != right.attributes.cend();) {
    if (left_it->first < right_it->first) {
      ++left_it;
    } else if (right_it->first < left_it->first) {
      ++right_it;
    } else {
      (left_it->second == right_it->second ? shared.common : shared.differing)
          .push_back(left_it->first);
      ++left_it;
      ++right_it;
    }
  }
  return shared;
}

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

  const join_plan plan(left, right);
  result.attributes = plan.attributes;
  std::vector<text_column*> targets;
  targets.reserve(plan.sources.size());
  auto source = plan.sources.begin();
  for (const auto& [attribute, type] : plan.attributes) {
    targets.push_back(&result.columns
                           .emplace_hint(result.columns.end(), attribute,
                                         text_column(source->values->storage()))
                           ->second);
    ++source;
  }

  if (plan.is_product()) {
    const std::size_t total = checked_product(plan.left_rows, plan.right_rows);
    for (std::size_t column = 0; column < targets.size(); ++column) {
      const join_plan::source& from = plan.sources[column];
      text_column& target = *targets[column];
      target.reserve(total);
      for (std::size_t left_row = 0; left_row < plan.left_rows; ++left_row) {
        for (std::size_t right_row = 0; right_row < plan.right_rows; ++right_row) {
          target.push_back_from(*from.values, from.from_right ? right_row : left_row);
        }
      }
    }
    return result;
  }

  with_groups(plan, [&](const auto& groups) {
    using index = typename std::decay_t<decltype(groups)>::index_type;
    // Probe once, keeping each left row's group, then gather a column at a
    // time.
    std::vector<index, large_allocator<index>> match(plan.left_rows);
    std::size_t total = 0;
    probe(plan, groups, [&](std::size_t left_row, index group) {
      match[left_row] = group;
      if (group != groups.none) total += groups.size_of(group);
    });
    // The right rows of the result in order, so that each right column is
    // gathered with its slots fetched a little ahead.
    std::vector<index, large_allocator<index>> right_rows;
    right_rows.reserve(total);
    for (std::size_t left_row = 0; left_row < plan.left_rows; ++left_row) {
      if (match[left_row] == groups.none) continue;
      const index* rows = groups.rows_of(match[left_row]);
      right_rows.insert(right_rows.end(), rows, rows + groups.size_of(match[left_row]));
    }
    constexpr std::size_t ahead = 16;
    for (std::size_t column = 0; column < targets.size(); ++column) {
      const join_plan::source& from = plan.sources[column];
      text_column& target = *targets[column];
      target.reserve(total);
      if (from.from_right) {
        for (std::size_t at = 0; at < total; ++at) {
          if (at + ahead < total) from.values->prefetch_slot(right_rows[at + ahead]);
          target.push_back_from(*from.values, right_rows[at]);
        }
        continue;
      }
      for (std::size_t left_row = 0; left_row < plan.left_rows; ++left_row) {
        if (match[left_row] == groups.none) continue;
        for (std::size_t copies = groups.size_of(match[left_row]); copies > 0; --copies) {
          target.push_back_from(*from.values, left_row);
        }
      }
    }
  });
  return result;
}

void mytype::write_join(const mytype& right, output_buffer& out) const {
  const mytype& left = *this;
  if (right.columns.empty()) return write_relation_as(out, "result", left.attributes, left.columns);
  if (left.columns.empty()) return write_relation_as(out, "result", right.attributes, right.columns);

  const join_plan plan(left, right);
  write_header(out, "result", plan.attributes);
  if (plan.sources.empty()) {
    // Operands with columns but no attributes: a result without columns.
  } else if (plan.is_product()) {
    for (std::size_t left_row = 0; left_row < plan.left_rows; ++left_row) {
      for (std::size_t right_row = 0; right_row < plan.right_rows; ++right_row) {
        write_row(plan, left_row, right_row, out);
      }
    }
  } else {
    // Result rows are written a batch at a time: the slots of all their
    // values are fetched first, then the values' bytes, then they are written.
    constexpr std::size_t batch = 64;
    std::vector<std::pair<std::size_t, std::size_t>> pending;
    pending.reserve(batch);
    const auto write_pending = [&] {
      for (const auto& [left_row, right_row] : pending) {
        for (const join_plan::source& source : plan.sources) {
          source.values->prefetch_slot(source.from_right ? right_row : left_row);
        }
      }
      for (const auto& [left_row, right_row] : pending) {
        for (const join_plan::source& source : plan.sources) {
          source.values->prefetch_value(source.from_right ? right_row : left_row);
        }
      }
      for (const auto& [left_row, right_row] : pending) write_row(plan, left_row, right_row, out);
      pending.clear();
    };
    with_groups(plan, [&](const auto& groups) {
      probe(plan, groups, [&](std::size_t left_row, auto group) {
        if (group == groups.none) return;
        const auto* rows = groups.rows_of(group);
        const std::size_t size = groups.size_of(group);
        for (std::size_t member = 0; member < size; ++member) {
          pending.emplace_back(left_row, rows[member]);
          if (pending.size() == batch) write_pending();
        }
      });
    });
    write_pending();
  }
  out.append(line_end);
}

std::uint64_t mytype::count_join(const mytype& right) const {
  const mytype& left = *this;
  if (right.columns.empty()) return left.row_count();
  if (left.columns.empty()) return right.row_count();
  const join_plan plan(left, right);
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  if (plan.is_product()) {
    if (plan.left_rows != 0 && plan.right_rows > most / plan.left_rows) {
      throw std::overflow_error("more than 2^64 - 1 rows");
    }
    return std::uint64_t{plan.left_rows} * plan.right_rows;
  }
  std::uint64_t total = 0;
  with_groups(plan, [&](const auto& groups) {
    probe(plan, groups, [&](std::size_t, auto group) {
      if (group == groups.none) return;
      const std::uint64_t size = groups.size_of(group);
      if (size > most - total) throw std::overflow_error("more than 2^64 - 1 rows");
      total += size;
    });
  });
  return total;
}

}  // namespace natjoin
