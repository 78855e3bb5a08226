// The natural join: an order-preserving hash join, on every thread.
//
// Plan: the common attributes, the result's attributes and where each result
// column takes its values from come from plan.h, once, before any row, and
// are bound to the operands' columns.
// Build: the right operand's keys go into the table of join_table.h, built
// partition by partition, each partition a task.
// Probe: the left rows, in morsels, each morsel a task, record their match
// by their own row number.
// The matches are then gathered into columns (join, each morsel of one or
// more columns a task writing its own rows; a step handed a left operand
// whose every row it keeps once takes that operand's columns as they are and
// gathers only the right's), written out in numbered pieces (write_join,
// through ordered_writer) or only counted (count_join). The threads meet
// only at the end of each phase; nothing they compute depends on which
// thread ran what. Rows come in left row order and, within one left row, in
// ascending right row order: the order of a nested loop over left and then
// right rows.

#include "join/join.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/progress.h"
#include "common/row_count.h"
#include "common/workers.h"
#include "format/mytype.h"
#include "format/text_format.h"
#include "join/join_table.h"
#include "join/ordered_output.h"
#include "join/plan.h"
#include "os/large_allocator.h"

namespace natjoin {

namespace {

// `found` (an operand's column, or null where it has none) with exactly
// `rows` values. An operand whose column is missing or short (never one read
// from text, nor made by this join) is read as if the missing values were
// empty texts; the padded copy lives in `padded`.
const text_column& full_column(const text_column* found, std::size_t rows,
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
std::vector<const text_column*> columns_by_place(const mytype& operand) {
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

std::size_t checked_product(std::size_t left, std::size_t right) {
  if (left != 0 && right > std::numeric_limits<std::size_t>::max() / left) throw std::bad_alloc();
  return left * right;
}

std::size_t morsels_of(std::size_t rows, std::size_t morsel_rows) {
  return (rows + morsel_rows - 1) / morsel_rows;
}

// Writes one result row: left row `left_row` with right row `right_row`.
template <typename buffer>
void write_row(const join_sources& plan, std::size_t left_row, std::size_t right_row, buffer& out) {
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
  row_writer(const join_sources& plan, buffer_type& out) : plan_(plan), out_(out) {}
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
      write_row(plan_, pending_[at].first, pending_[at].second, out_);
    }
    size_ = 0;
  }

 private:
  static constexpr std::size_t batch = 64;
  const join_sources& plan_;
  buffer_type& out_;
  std::pair<std::size_t, std::size_t> pending_[batch];
  std::size_t size_ = 0;
};

}  // namespace

namespace {

// A result column to set and where it takes its values from; `done` once it
// needs no rows of its own (shared with an operand's column, or repeated).
struct column_fill {
  text_column* target;
  column_source from;
  bool done = false;
};

// Sets the columns that need no rows of their own: a column whose every row
// takes the same value (from an operand of one row, or from a repeated
// column) is repeated, and done. Returns how many are left to gather.
std::size_t repeat_columns(std::vector<column_fill>& fills, const join_keys& keys,
                           std::size_t total) {
  std::size_t gathered = 0;
  for (column_fill& fill : fills) {
    if (fill.done) continue;
    const std::size_t rows = fill.from.from_right ? keys.right_rows : keys.left_rows;
    if (rows == 1 || fill.from.values->is_repeated()) {
      *fill.target = text_column::repeated(*fill.from.values, 0, total);
      fill.done = true;
    } else {
      ++gathered;
    }
  }
  return gathered;
}

// Gathers the `total` rows of every column not done, by `ranges` ranges of
// them: `fill(target, source, range)` sets the rows of one range of one
// column. A task takes one range of as many columns as make about a morsel
// of values, so that a result of thousands of columns and a few rows is one
// task, not one per column.
template <typename fill_function>
void fill_columns(const std::vector<column_fill>& fills, std::size_t ranges, std::size_t total,
                  workers& threads, fill_function&& fill) {
  std::vector<const column_fill*> pending;
  for (const column_fill& column : fills) {
    if (column.done) continue;
    column.target->start_gather(*column.from.values, total);
    pending.push_back(&column);
  }
  if (pending.empty() || ranges == 0) return;
  const std::size_t range_rows = std::max<std::size_t>(1, total / ranges);
  const std::size_t per_task = std::max<std::size_t>(1, threads.grain().morsel_rows / range_rows);
  const std::size_t groups = (pending.size() + per_task - 1) / per_task;
  threads.run(groups * ranges, [&](std::size_t task) {
    const std::size_t range = task % ranges;
    const std::size_t first = task / ranges * per_task;
    const std::size_t last = std::min(pending.size(), first + per_task);
    for (std::size_t at = first; at < last; ++at) {
      fill(*pending[at]->target, pending[at]->from, range);
    }
  });
}

// A result's names and type texts are views into both operands' inputs:
// its first column keeps both alive, as long as it or any column gathered
// from it lives.
// (A left operand handed over has given its columns, with their storage,
// to the result already.)
void keep_inputs(mytype& result, const mytype& left, const mytype& right) {
  if (result.columns.empty()) return;
  text_column& first = result.columns.begin()->second;
  if (!left.columns.empty()) first.share_storage(left.columns.begin()->second.storage());
  if (!right.columns.empty()) first.share_storage(right.columns.begin()->second.storage());
}

// The join of two operands that both have columns, built in memory on
// every thread: the product, or the hash join (build the right operand's
// table, probe it with every left row, gather the result's columns).
//
// When the left operand is handed over (it is about to be replaced by the
// result, with a column for every attribute), a step that keeps every left
// row once and in order (a product with one right row, or a key that every
// left row matches once) takes its columns and attributes as they are and
// adds the right operand's, instead of rebuilding them, so that it costs
// what the right operand adds and a fold of thousands of attributes stays
// linear.
class column_join {
 public:
  column_join(const mytype& left, mytype* handed_over, mytype right, workers& threads,
              std::uint64_t most_bytes)
      : left_(left),
        owner_(handed_over),
        right_(std::move(right)),
        threads_(threads),
        most_bytes_(most_bytes),
        keys_(left_, right_) {
    result_.name = "result";
  }

  // The result, or nothing when it would take more than most_bytes: then
  // nothing was built, and the left operand is as it was.
  std::optional<mytype> run() {
    if (keys_.is_product())
      return product() ? std::optional<mytype>(std::move(result_)) : std::nullopt;
    // ---- Plan: the table and a match for every left row, before anything is built.
    const std::uint64_t table_bytes =
        join_table_bytes(keys_.right_rows, threads_.grain()) +
        std::uint64_t{keys_.left_rows} * row_number_bytes(keys_.right_rows);
    if (table_bytes > most_bytes_) return std::nullopt;
    most_bytes_ -= table_bytes;
    // ---- Build: the table, with the narrowest row numbers that fit.
    const bool fits =
        with_groups(keys_, threads_, [&](const auto& groups) { return probe_and_gather(groups); });
    if (!fits) return std::nullopt;
    return std::move(result_);
  }

 private:
  // Every left row with every right row; false when it does not fit.
  bool product() {
    if (owner_ != nullptr && keys_.right_rows == 1) {
      // Every right column is repeated: nothing is gathered.
      std::vector<column_fill> fills = right_fills();
      repeat_columns(fills, keys_, keys_.left_rows);
      keep_left();
      keep_inputs(result_, left_, right_);
      return true;
    }
    const std::size_t total = checked_product(keys_.left_rows, keys_.right_rows);
    join_sources plan(keys_, left_, right_);
    std::vector<column_fill> fills = every_fill(plan);
    const std::size_t gathered = repeat_columns(fills, keys_, total);
    if (total > most_bytes_ / (sizeof(std::uint32_t) * std::max<std::size_t>(gathered, 1))) {
      return false;
    }
    const std::size_t morsel_rows = threads_.grain().morsel_rows;
    const std::size_t right_rows = keys_.right_rows;
    fill_columns(fills, morsels_of(total, morsel_rows), total, threads_,
                 [&](text_column& target, const column_source& from, std::size_t range) {
                   const std::size_t begin = range * morsel_rows;
                   const std::size_t end = std::min(total, begin + morsel_rows);
                   std::size_t left_row = begin / right_rows;
                   std::size_t right_row = begin % right_rows;
                   for (std::size_t at = begin; at < end; ++at) {
                     target.gather(at, *from.values, from.from_right ? right_row : left_row);
                     if (++right_row == right_rows) {
                       right_row = 0;
                       ++left_row;
                     }
                   }
                 });
    keep_inputs(result_, left_, right_);
    return true;
  }

  // ---- Probe: once, keeping each left row's group and each morsel's count
  // of result rows; then the right row of every result row, in result
  // order; then the columns, each by ranges of left rows. False when the
  // result does not fit.
  template <typename groups_type>
  bool probe_and_gather(const groups_type& groups) {
    using index = typename groups_type::index_type;
    const std::size_t morsel_rows = threads_.grain().morsel_rows;
    const std::size_t morsels = morsels_of(keys_.left_rows, morsel_rows);
    large_array<index> match(keys_.left_rows);
    std::vector<std::size_t> first_result(morsels + 1, 0);
    std::vector<std::size_t> unmatched(morsels, 0);
    threads_.run(morsels, [&](std::size_t morsel) {
      std::size_t results = 0;
      std::size_t missing = 0;
      const std::size_t begin = morsel * morsel_rows;
      probe(keys_, groups, begin, std::min(keys_.left_rows, begin + morsel_rows),
            [&](std::size_t left_row, index group) {
              match[left_row] = group;
              if (group == groups.none) {
                ++missing;
              } else {
                results += groups.size_of(group);
              }
            });
      first_result[morsel + 1] = results;
      unmatched[morsel] = missing;
    });
    bool every_row_once = true;
    for (std::size_t morsel = 0; morsel < morsels; ++morsel) {
      first_result[morsel + 1] += first_result[morsel];
      every_row_once = every_row_once && unmatched[morsel] == 0;
    }
    const std::size_t total = first_result[morsels];
    // Each left row matched exactly once: the left columns are the result's
    // as they stand, and are taken or shared, not copied.
    every_row_once = every_row_once && total == keys_.left_rows;
    const bool keeps_left = owner_ != nullptr && every_row_once;
    std::optional<join_sources> plan;
    std::vector<column_fill> fills;
    if (keeps_left) {
      fills = right_fills();
    } else {
      fills = every_fill(plan.emplace(keys_, left_, right_));
      for (column_fill& fill : fills) {
        if (!fill.from.from_right && every_row_once) {
          *fill.target = *fill.from.values;
          fill.done = true;
        }
      }
    }
    const std::size_t gathered = repeat_columns(fills, keys_, total);
    if (total > most_bytes_ / (sizeof(index) + sizeof(std::uint32_t) * gathered)) return false;

    // ---- Gather.
    large_array<index> right_rows(total);
    threads_.run(morsels, [&](std::size_t morsel) {
      std::size_t at = first_result[morsel];
      const std::size_t begin = morsel * morsel_rows;
      const std::size_t end = std::min(keys_.left_rows, begin + morsel_rows);
      for (std::size_t left_row = begin; left_row < end; ++left_row) {
        if (match[left_row] == groups.none) continue;
        const index* rows = groups.rows_of(match[left_row]);
        const std::size_t size = groups.size_of(match[left_row]);
        std::copy(rows, rows + size, right_rows.begin() + static_cast<std::ptrdiff_t>(at));
        at += size;
      }
    });
    constexpr std::size_t ahead = 16;
    fill_columns(fills, morsels, total, threads_,
                 [&](text_column& target, const column_source& from, std::size_t morsel) {
                   std::size_t at = first_result[morsel];
                   if (from.from_right) {
                     const std::size_t end = first_result[morsel + 1];
                     for (; at < end; ++at) {
                       if (at + ahead < end) from.values->prefetch_slot(right_rows[at + ahead]);
                       target.gather(at, *from.values, right_rows[at]);
                     }
                     return;
                   }
                   const std::size_t begin = morsel * morsel_rows;
                   const std::size_t end = std::min(keys_.left_rows, begin + morsel_rows);
                   for (std::size_t left_row = begin; left_row < end; ++left_row) {
                     if (match[left_row] == groups.none) continue;
                     for (std::size_t copies = groups.size_of(match[left_row]); copies > 0;
                          --copies) {
                       target.gather(at++, *from.values, left_row);
                     }
                   }
                 });
    if (keeps_left) keep_left();
    keep_inputs(result_, left_, right_);
    return true;
  }

  // A step that keeps the left columns sets only the right operand's kept
  // ones (plan.h's right places), into added_, until nothing can fail any
  // more; keep_left then moves them in.
  std::vector<column_fill> right_fills() {
    std::vector<column_fill> fills;
    fills.reserve(keys_.places.kept.size());
    auto attribute = right_.attributes.begin();
    std::size_t place = 0;
    for (const std::size_t kept : keys_.places.kept) {
      std::advance(attribute, static_cast<std::ptrdiff_t>(kept - place));
      place = kept;
      text_column& target =
          added_.emplace_hint(added_.end(), attribute->first, text_column())->second;
      const text_column& values = full_column(keys_.right_columns[kept], keys_.right_rows, padded_);
      fills.push_back({&target, {&values, true}});
    }
    return fills;
  }
  void keep_left() {
    result_.columns = std::move(owner_->columns);
    result_.attributes = std::move(owner_->attributes);
    add_right_attributes(result_.attributes, right_.attributes);
    // A name both have under different type texts takes the right's values.
    // The column it replaces may be what keeps the left's input (and so
    // its names) alive: the new one keeps that too.
    for (auto& [attribute, values] : added_) {
      const auto replaced = result_.columns.find(attribute);
      if (replaced == result_.columns.end()) {
        result_.columns.emplace(attribute, std::move(values));
      } else {
        values.share_storage(replaced->second.storage());
        replaced->second = std::move(values);
      }
    }
  }
  // Any other step sets every result column.
  std::vector<column_fill> every_fill(join_sources& plan) {
    std::vector<column_fill> fills;
    fills.reserve(plan.sources.size());
    std::size_t column = 0;
    for (const auto& [attribute, type] : plan.attributes) {
      text_column& target =
          result_.columns.emplace_hint(result_.columns.end(), attribute, text_column())->second;
      fills.push_back({&target, plan.sources[column++]});
    }
    result_.attributes = std::move(plan.attributes);
    return fills;
  }

  const mytype& left_;
  mytype* owner_;  // left_ itself when handed over, else null
  mytype right_;
  workers& threads_;
  std::uint64_t most_bytes_;
  const join_keys keys_;
  std::deque<text_column> padded_;
  column_map added_;
  mytype result_;
};

// The join of `left` with `right`, or nothing when it does not fit
// `most_bytes`. An operand without columns takes no part (the left one wins
// when both have none).
std::optional<mytype> join_operands(const mytype& left, mytype* handed_over, mytype right,
                                    workers& threads, std::uint64_t most_bytes) {
  mytype result;
  result.name = "result";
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
  return column_join(left, handed_over, std::move(right), threads, most_bytes).run();
}

constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::optional<mytype> join_handing_over(mytype& left, mytype right, workers& threads,
                                        std::uint64_t most_bytes) {
  const bool whole = !left.columns.empty() && left.columns.size() == left.attributes.size();
  return join_operands(left, whole ? &left : nullptr, std::move(right), threads, most_bytes);
}

std::optional<mytype> join_within(const mytype& left, mytype right, workers& threads,
                                  std::uint64_t most_bytes) {
  return join_operands(left, nullptr, std::move(right), threads, most_bytes);
}

// Within no limit, every join fits.
mytype mytype::join(mytype right) const {
  workers one;
  return *join_within(*this, std::move(right), one, unlimited);
}

mytype mytype::join(mytype right, workers& threads) const& {
  return *join_within(*this, std::move(right), threads, unlimited);
}

mytype mytype::join(mytype right, workers& threads) && {
  return *join_handing_over(*this, std::move(right), threads, unlimited);
}

void write_join(const mytype& left, const mytype& right, output_buffer& out, workers& threads) {
  write_join_within(left, right, out, threads, unlimited);
}

bool write_join_within(const mytype& left, const mytype& right, output_buffer& out,
                       workers& threads, std::uint64_t most_bytes) {
  if (right.columns.empty()) {
    write_relation_as(out, "result", left.attributes, left.columns);
    return true;
  }
  if (left.columns.empty()) {
    write_relation_as(out, "result", right.attributes, right.columns);
    return true;
  }

  const join_keys keys(left, right);
  const join_sources plan(keys, left, right);
  // What every piece's rows take at most when written.
  std::uint64_t row_bytes = line_end.size();
  for (const column_source& source : plan.sources) row_bytes += source.values->longest() + 1;
  // The table, and the arrays of a round of left rows (its matches and
  // where each one's result rows start): checked for the least round, one
  // probe task's rows, before anything is written.
  const std::size_t probe_rows = threads.grain().probe_rows;
  const std::uint64_t round_row_bytes = row_number_bytes(keys.right_rows) + sizeof(std::uint64_t);
  std::uint64_t table_bytes = 0;
  if (!keys.is_product() && !plan.sources.empty()) {
    table_bytes = join_table_bytes(keys.right_rows, threads.grain()) +
                  std::min(keys.left_rows, probe_rows) * round_row_bytes;
  }
  if (table_bytes > most_bytes) return false;
  const std::uint64_t spare = most_bytes - table_bytes;
  write_header(out, "result", plan.attributes);
  if (plan.sources.empty()) {
    // Operands with columns but no attributes: a result without columns.
  } else if (keys.is_product()) {
    const writing_plan writing =
        writing_plan::within(spare, threads.size(), threads.grain().piece_rows, row_bytes);
    const std::uint64_t piece_rows = writing.piece_rows;
    const std::uint64_t total = multiply_rows(keys.left_rows, keys.right_rows);
    const std::uint64_t pieces = (total + piece_rows - 1) / piece_rows;
    ordered_writer writer(threads, out, writing);
    writer.write(pieces, [&](std::uint64_t piece, auto& buffer) {
      const std::uint64_t begin = piece * piece_rows;
      const std::uint64_t end = std::min(total, begin + piece_rows);
      auto left_row = static_cast<std::size_t>(begin / keys.right_rows);
      auto right_row = static_cast<std::size_t>(begin % keys.right_rows);
      for (std::uint64_t at = begin; at < end; ++at) {
        write_row(plan, left_row, right_row, buffer);
        if (++right_row == keys.right_rows) {
          right_row = 0;
          ++left_row;
        }
      }
      run_progress::shared().rows_written(end - begin);
    });
    writer.finish();
  } else {
    with_groups(keys, threads, [&](const auto& groups) {
      using index = typename std::decay_t<decltype(groups)>::index_type;
      // The left rows go in rounds: each round's rows are probed on every
      // thread, and its result rows are then cut into pieces, formatted on
      // every thread and written in order. A round's memory is a few bytes
      // per left row, however many result rows it gives.
      // Half of what is spare for the rounds' arrays, the rest for the
      // pieces; a round is at least one probe task's rows.
      const std::size_t round_rows = static_cast<std::size_t>(std::clamp<std::uint64_t>(
          spare / 2 / round_row_bytes, std::min(keys.left_rows, probe_rows),
          std::uint64_t{probe_rows} * 4 * pieces_per_thread * threads.size()));
      const std::size_t held_rows = std::min(round_rows, keys.left_rows);
      // The least round is counted in table_bytes already.
      const std::uint64_t round_bytes =
          (held_rows - std::min(keys.left_rows, probe_rows)) * round_row_bytes;
      const writing_plan writing =
          writing_plan::within(spare - std::min(spare, round_bytes), threads.size(),
                               threads.grain().piece_rows, row_bytes);
      const std::uint64_t piece_rows = writing.piece_rows;
      large_array<index> match(held_rows);
      ordered_writer pieces_out(threads, out, writing);
      large_array<std::uint64_t> results_before(match.size() + 1);
      for (std::size_t round = 0; round < keys.left_rows; round += round_rows) {
        const std::size_t rows = std::min(round_rows, keys.left_rows - round);
        threads.run((rows + probe_rows - 1) / probe_rows, [&](std::size_t morsel) {
          const std::size_t begin = round + morsel * probe_rows;
          probe(keys, groups, begin, std::min(round + rows, begin + probe_rows),
                [&](std::size_t left_row, index group) {
                  match[left_row - round] = group;
                  results_before[left_row - round + 1] =
                      group == groups.none ? 0 : groups.size_of(group);
                });
        });
        results_before[0] = 0;
        for (std::size_t at = 0; at < rows; ++at) results_before[at + 1] += results_before[at];
        const std::uint64_t total = results_before[rows];
        const std::uint64_t pieces = (total + piece_rows - 1) / piece_rows;
        pieces_out.write(pieces, [&](std::uint64_t piece, auto& buffer) {
          const std::uint64_t begin = piece * piece_rows;
          const std::uint64_t end = std::min(total, begin + piece_rows);
          // The left row whose result rows hold `begin`, and how far in.
          auto row = static_cast<std::size_t>(
              std::upper_bound(results_before.begin(), results_before.begin() + rows + 1, begin) -
              results_before.begin() - 1);
          auto member = static_cast<std::size_t>(begin - results_before[row]);
          row_writer<std::decay_t<decltype(buffer)>> writer(plan, buffer);
          for (std::uint64_t at = begin; at < end;) {
            const index group = match[row];
            const std::size_t size = group == groups.none ? 0 : groups.size_of(group);
            if (member < size) {
              const index* members = groups.rows_of(group);
              for (; member < size && at < end; ++member, ++at) {
                writer.add(round + row, members[member]);
              }
            }
            if (member == size) {
              ++row;
              member = 0;
            }
          }
          writer.write();
          run_progress::shared().rows_written(end - begin);
        });
      }
      pieces_out.finish();
    });
  }
  out.append(line_end);
  return true;
}

std::uint64_t count_join(const mytype& left, const mytype& right, workers& threads) {
  if (right.columns.empty()) return left.row_count();
  if (left.columns.empty()) return right.row_count();
  const join_keys plan(left, right);
  if (plan.is_product()) return multiply_rows(plan.left_rows, plan.right_rows);
  std::uint64_t total = 0;
  with_groups(plan, threads, [&](const auto& groups) {
    const std::size_t morsel_rows = threads.grain().morsel_rows;
    const std::size_t morsels = morsels_of(plan.left_rows, morsel_rows);
    std::vector<std::uint64_t> counts(morsels, 0);
    threads.run(morsels, [&](std::size_t morsel) {
      std::uint64_t count = 0;
      const std::size_t begin = morsel * morsel_rows;
      probe(plan, groups, begin, std::min(plan.left_rows, begin + morsel_rows),
            [&](std::size_t, auto group) {
              if (group == groups.none) return;
              const std::uint64_t size = groups.size_of(group);
              count = add_rows(count, size);
            });
      counts[morsel] = count;
    });
    for (const std::uint64_t count : counts) total = add_rows(total, count);
  });
  return total;
}

}  // namespace natjoin
