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
// gathers only the right's), written out in numbered pieces (write_join.cc,
// through ordered_writer) or only counted (count_join). The parts they share
// are in hash_join.h. The threads meet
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
#include "join/hash_join.h"
#include "join/join_table.h"
#include "join/ordered_output.h"
#include "join/plan.h"
#include "os/large_allocator.h"

namespace natjoin {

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

    gather(groups, match, first_result, fills, total);
    if (keeps_left) keep_left();
    keep_inputs(result_, left_, right_);
    return true;
  }

  // ---- Gather: the right row of every result row, in result order, then
  // the columns, each by ranges of left rows (the morsels of the probe).
  template <typename groups_type>
  void gather(const groups_type& groups, const large_array<typename groups_type::index_type>& match,
              const std::vector<std::size_t>& first_result, const std::vector<column_fill>& fills,
              std::size_t total) {
    using index = typename groups_type::index_type;
    const std::size_t morsel_rows = threads_.grain().morsel_rows;
    const std::size_t morsels = first_result.size() - 1;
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
