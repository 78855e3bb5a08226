// The parts the join in memory shares between building a result
// (join.cc), writing it as its rows are found (write_join.cc) and counting
// it: the keys bound to the operands' columns, the result's columns bound to
// where they take their values, the probe of the table, and a result row's
// written form. Private to join/.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "common/workers.h"
#include "format/delimited.h"
#include "format/mytype.h"
#include "format/text_format.h"
#include "join/join_table.h"
#include "join/plan.h"

namespace natjoin {

// `found` (an operand's column, or null where it has none) with exactly
// `rows` values. An operand whose column is missing or short (never one read
// from text, nor made by this join) is read as if the missing values were
// empty texts; the padded copy lives in `padded`.
inline const text_column& full_column(const text_column* found, std::size_t rows,
                                      std::deque<text_column>& padded) {
  if (found != nullptr && found->size() >= rows) return *found;
  text_column& copy = padded.emplace_back();
  if (found != nullptr) copy = *found;
  copy.reserve(rows);
  while (copy.size() < rows) copy.push_back({});
  return copy;
}

// The column of each of `operand`'s attributes by place, or null where it
// has none: both maps are in name order, so one walk pairs them.
inline std::vector<const text_column*> columns_by_place(const mytype& operand) {
  std::vector<const text_column*> by_place;
  by_place.reserve(operand.attributes.size());
  auto column = operand.columns.begin();
  for (const auto& [attribute, type] : operand.attributes) {
    while (column != operand.columns.end() && column->first < attribute) ++column;
    const bool found = column != operand.columns.end() && column->first == attribute;
    by_place.push_back(found ? &column->second : nullptr);
  }
  return by_place;
}

// The keys of a join (plan.h's common names) bound to the operands'
// columns: each common name is looked up by name in the left operand and by
// place in the right one, so that binding them costs what the right operand
// holds (times the log of the left's names), however many columns the left
// holds.
struct join_keys {
  join_keys(const mytype& left, const mytype& right)
      : left_rows(left.row_count()),
        right_rows(right.row_count()),
        shared(find_shared_names(left.attributes, right.attributes)),
        places(place_right(right.attributes, shared)),
        right_columns(columns_by_place(right)) {
    left_key.reserve(shared.common.size());
    right_key.reserve(shared.common.size());
    for (std::size_t part = 0; part < shared.common.size(); ++part) {
      const auto found = left.columns.find(shared.common[part]);
      const text_column* column = found == left.columns.end() ? nullptr : &found->second;
      left_key.push_back(&full_column(column, left_rows, padded));
      right_key.push_back(&full_column(right_columns[places.key[part]], right_rows, padded));
    }
  }
  join_keys(const join_keys&) = delete;
  join_keys& operator=(const join_keys&) = delete;
  ~join_keys() = default;

  bool is_product() const { return left_key.empty(); }

  std::size_t left_rows;
  std::size_t right_rows;
  shared_names shared;
  right_places places;                            // the right operand's
  std::vector<const text_column*> right_columns;  // by place, null where none
  std::deque<text_column> padded;
  key_columns left_key;
  key_columns right_key;
};

// Where one result column takes its values: a column of the left operand or
// of the right one.
struct column_source {
  const text_column* values;
  bool from_right;
};

// The whole plan of a join (plan.h) bound to the operands' columns: every
// result column's source, for a join that writes or gathers every column.
struct join_sources {
  join_sources(const join_keys& keys, const mytype& left, const mytype& right) {
    join_plan plan = plan_join(left.attributes, right.attributes);
    const std::vector<const text_column*> left_columns = columns_by_place(left);
    sources.reserve(plan.sources.size());
    for (const join_plan::source& from : plan.sources) {
      const text_column& values =
          from.from_right ? full_column(keys.right_columns[from.place], keys.right_rows, padded)
                          : full_column(left_columns[from.place], keys.left_rows, padded);
      sources.push_back({&values, from.from_right});
    }
    attributes = std::move(plan.attributes);
  }
  join_sources(const join_sources&) = delete;
  join_sources& operator=(const join_sources&) = delete;
  ~join_sources() = default;

  std::deque<text_column> padded;
  attribute_map attributes;            // the result's
  std::vector<column_source> sources;  // one per result attribute, in name order
};

// Looks up the key of every left row in [begin, end), in order, and hands
// each to `visit(left_row, found)`. Rows go in small batches: their slots are
// fetched for the whole batch first, so that the waits for memory overlap.
template <typename groups_type, typename visit_function>
void probe(const join_keys& plan, const groups_type& groups, std::size_t begin, std::size_t end,
           visit_function&& visit) {
  constexpr std::size_t batch = 16;
  key_summary summaries[batch];
  for (std::size_t first = begin; first < end; first += batch) {
    const std::size_t last = std::min(end, first + batch);
    // The next batch's key bytes, which an intermediate result holds
    // anywhere in the input.
    for (std::size_t ahead = last; ahead < std::min(end, last + batch); ++ahead) {
      for (const text_column* column : plan.left_key) column->prefetch_value(ahead);
    }
    for (std::size_t left_row = first; left_row < last; ++left_row) {
      summaries[left_row - first] = summarize(plan.left_key, left_row);
      groups.prefetch(summaries[left_row - first]);
    }
    for (std::size_t at = 0; at < last - first; ++at) groups.prefetch_key(summaries[at], false);
    for (std::size_t at = 0; at < last - first; ++at) groups.prefetch_key(summaries[at], true);
    for (std::size_t left_row = first; left_row < last; ++left_row) {
      visit(left_row, groups.find(summaries[left_row - first], plan.left_key, left_row));
    }
  }
}

// Builds the groups with the narrowest row numbers that fit and hands them to
// `body`.
template <typename body_function>
auto with_groups(const join_keys& plan, workers& threads, body_function&& body) {
  if (plan.right_rows < narrow_table_rows) {
    return body(row_groups<std::uint32_t>(plan.right_key, plan.right_rows, threads));
  }
  return body(row_groups<std::uint64_t>(plan.right_key, plan.right_rows, threads));
}

inline std::size_t checked_product(std::size_t left, std::size_t right) {
  if (left != 0 && right > std::numeric_limits<std::size_t>::max() / left) throw std::bad_alloc();
  return left * right;
}

inline std::size_t morsels_of(std::size_t rows, std::size_t morsel_rows) {
  return (rows + morsel_rows - 1) / morsel_rows;
}

// Writes one result row: left row `left_row` with right row `right_row`, in
// `format`.
template <typename buffer>
void write_row(const join_sources& plan, std::size_t left_row, std::size_t right_row, buffer& out,
               table_format format) {
  if (format != table_format::text) {
    // write_record's bytes, each field written by its column.
    const char delimiter = delimiter_of(format);
    const bool only_field = plan.sources.size() == 1;
    for (std::size_t place = 0; place < plan.sources.size(); ++place) {
      const column_source& source = plan.sources[place];
      if (place > 0) out.put(delimiter);
      source.values->write_field(source.from_right ? right_row : left_row, out, delimiter,
                                 only_field);
    }
    return out.append(delimited_record_end);
  }
  const column_source* const last = &plan.sources.back();
  for (const column_source& source : plan.sources) {
    source.values->write_value(source.from_right ? right_row : left_row, out);
    if (&source != last) out.put(value_separator);
  }
  out.append(line_end);
}

// Writes result rows, given as (left row, right row) pairs, a batch at a
// time: the slots of all their values are fetched first, then the values'
// bytes, then they are written.
template <typename buffer_type>
class row_writer {
 public:
  row_writer(const join_sources& plan, buffer_type& out, table_format format)
      : plan_(plan), out_(out), format_(format) {}
  ~row_writer() = default;

  void add(std::size_t left_row, std::size_t right_row) {
    pending_[size_++] = {left_row, right_row};
    if (size_ == batch) write();
  }
  void write() {
    for (std::size_t at = 0; at < size_; ++at) {
      for (const column_source& source : plan_.sources) {
        source.values->prefetch_slot(source.from_right ? pending_[at].second : pending_[at].first);
      }
    }
    for (std::size_t at = 0; at < size_; ++at) {
      for (const column_source& source : plan_.sources) {
        source.values->prefetch_value(source.from_right ? pending_[at].second : pending_[at].first);
      }
    }
    for (std::size_t at = 0; at < size_; ++at) {
      write_row(plan_, pending_[at].first, pending_[at].second, out_, format_);
    }
    size_ = 0;
  }

 private:
  static constexpr std::size_t batch = 64;
  const join_sources& plan_;
  buffer_type& out_;
  table_format format_;
  std::pair<std::size_t, std::size_t> pending_[batch];
  std::size_t size_ = 0;
};

}  // namespace natjoin
