#include "spill/chain_join.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <string_view>
#include <utility>

#include "common/memory_plan.h"
#include "join/plan.h"
#include "os/memory.h"
#include "os/memory_ledger.h"
#include "spill/block_table.h"
#include "spill/partitions.h"
#include "spill/row_targets.h"
#include "spill/spill_file.h"

namespace natjoin {

namespace {

// Where a value of a row of the chain comes from: the left row (level 0),
// at its place, or the matching row of the relation at `level` (from 1), at
// its kept index.
struct origin {
  std::size_t level;
  std::size_t index;
};

using origin_map = std::map<std::string_view, origin, std::less<>,
                            charged_allocator<std::pair<const std::string_view, origin>>>;

// One relation of the chain: its rows in a table by its key, and where the
// values of that key come from; a relation without common attributes is a
// product, its rows taken in order.
struct chain_step {
  block_table table;
  std::vector<origin> key;
  std::vector<std::size_t> key_places;
  bool product;
};

class chain_join {
 public:
  chain_join(spill_space& space, const spilled_relation& left, const chain_steps& steps,
             std::size_t count)
      : space_(space), left_(left), steps_in_(steps) {
    release_cached_pages();
    plan_.attributes = left.attributes;
    origin_map named;
    std::size_t place = 0;
    for (const auto& attribute : left.attributes)
      named.emplace(attribute.first, origin{0, place++});
    steps_.reserve(count);
    for (std::size_t index = 0; index < count; ++index) add_step(steps[index], named);
    // The result's row is gathered in name order; the targets take it as a
    // left row whose every value is its own.
    for (const auto& [name, from] : named) {
      final_.push_back(from);
      plan_.sources.push_back({false, plan_.sources.size(), 0});
    }
  }

  const join_plan& plan() const { return plan_; }

  // Hands the result's rows to `target` in order.
  void run(row_target& target) {
    const std::size_t depth = steps_.size();
    std::vector<const value_ref*> at(depth + 1);
    std::vector<std::uint32_t> row(depth + 1, block_table::none);
    std::vector<value_ref> result(final_.size());
    record_reader left_rows(*left_.rows, left_.width(), reader_buffer());
    while (const value_ref* left = left_rows.next()) {
      at[0] = left;
      std::size_t level = 1;
      row[1] = first_row(steps_[0], at);
      while (level > 0) {
        chain_step& step = steps_[level - 1];
        if (row[level] == block_table::none) {
          if (--level > 0) row[level] = next_row(steps_[level - 1], row[level]);
          continue;
        }
        at[level] = step.table.kept_of(row[level]);
        if (level < depth) {
          ++level;
          row[level] = first_row(steps_[level - 1], at);
          continue;
        }
        for (std::size_t place = 0; place < final_.size(); ++place)
          result[place] = at[final_[place].level][final_[place].index];
        target.row(result.data(), nullptr);
        row[level] = next_row(step, row[level]);
      }
    }
  }

  std::size_t reader_buffer() const {
    return buffer_bytes(memory_plan::operand_reader.of(space_.working_bytes()));
  }

 private:
  // Plans the join of the chain so far with `right`, as plan_join would,
  // costing only what `right` brings, and loads its table.
  void add_step(const chain_steps::step& right, origin_map& named) {
    const right_places places =
        place_right(right.attributes, find_shared_names(plan_.attributes, right.attributes));
    std::vector<std::string_view> names;
    names.reserve(right.attributes.size());
    for (const auto& attribute : right.attributes) names.push_back(attribute.first);
    chain_step& step = steps_.emplace_back(
        chain_step{block_table(places.key.size(), places.kept.size()), {}, {}, places.key.empty()});
    const std::size_t level = steps_.size();
    for (const std::size_t place : places.key) step.key.push_back(named.find(names[place])->second);
    step.key_places.resize(places.key.size());
    std::iota(step.key_places.begin(), step.key_places.end(), std::size_t{0});
    for (std::size_t index = 0; index < places.kept.size(); ++index)
      named.insert_or_assign(names[places.kept[index]], origin{level, index});
    add_right_attributes(plan_.attributes, right.attributes);
    const std::size_t width = 1 + right.attributes.size();
    step.table.reserve(static_cast<std::size_t>(right.rows));
    record_reader records(steps_in_.file(), width, reader_buffer(), right.begin, right.end);
    while (const std::uint64_t* record = records.next())
      std::copy(record, record + width, step.table.add());
    step.table.build(space_);
  }

  // The first row of `step` matching the rows chosen so far, or none.
  std::uint32_t first_row(const chain_step& step, const std::vector<const value_ref*>& at) {
    if (step.product) return step.table.rows() == 0 ? block_table::none : 0;
    key_.resize(step.key.size());
    for (std::size_t part = 0; part < step.key.size(); ++part)
      key_[part] = at[step.key[part].level][step.key[part].index];
    return step.table.first_row(space_, key_word_of(space_, key_.data(), step.key_places, values_),
                                key_.data());
  }
  static std::uint32_t next_row(const chain_step& step, std::uint32_t row) {
    if (!step.product) return step.table.next_row(row);
    return row + 1 < step.table.rows() ? row + 1 : block_table::none;
  }

  spill_space& space_;
  const spilled_relation& left_;
  const chain_steps& steps_in_;
  join_plan plan_;
  std::vector<chain_step> steps_;
  std::vector<origin> final_;
  std::vector<value_ref> key_;
  std::vector<std::string_view> values_;
};

}  // namespace

std::uint64_t chain_table_bytes(std::uint64_t rows, std::size_t width) {
  return rows * block_table::bytes_per_row(1 + width);
}

bool chain_takes(const spill_space& space, std::uint64_t held, std::uint64_t rows,
                 std::size_t width) {
  // A chain join writes no partitions: its tables take the blocks' share and
  // that of the partition writers.
  const std::uint64_t working = space.working_bytes();
  const std::uint64_t share =
      memory_plan::block_tables.of(working) +
      memory_plan::partition_writers.of(memory_plan::join_buffers.of(working));
  const std::uint64_t bytes = chain_table_bytes(rows, width);
  return rows < block_table::none && space.budget().block_rows_within(rows) == rows &&
         held <= share && bytes <= share - held;
}

void chain_steps::add(spill_space& space, const attribute_map& left,
                      const spilled_relation& right) {
  const right_places places =
      place_right(right.attributes, find_shared_names(left, right.attributes));
  if (!file_) file_ = space.new_file();
  const std::size_t width = 1 + right.width();
  const std::size_t buffer = buffer_bytes(memory_plan::relation_writer.of(space.working_bytes()));
  step added{right.attributes, right.row_count, file_->words(), 0};
  record_writer records(*file_, width, buffer, right.row_count);
  if (right.partitioned) {
    // The partitions' records: the key word and the kept references, the key
    // references apart when the word is a hash.
    const std::size_t key_width = places.key.size();
    for (const partition_files& part : right.partitioned->parts) {
      partition_reader rows(part, 1 + places.kept.size(), key_width, buffer);
      const value_ref* key = nullptr;
      while (const std::uint64_t* record = rows.next(key)) {
        std::uint64_t* entry = records.next();
        std::fill(entry, entry + width, 0);
        entry[0] = record[0];
        if (key != nullptr) std::copy(key, key + key_width, entry + 1);
        std::copy(record + 1, record + 1 + places.kept.size(), entry + 1 + key_width);
      }
    }
  } else {
    std::vector<std::string_view> values;
    record_reader rows(*right.rows, right.width(), buffer);
    while (const value_ref* row = rows.next()) {
      std::uint64_t* entry = records.next();
      entry[0] = key_word_of(space, row, places.key, values);
      std::size_t at = 1;
      for (const std::size_t place : places.key) entry[at++] = row[place];
      for (const std::size_t place : places.kept) entry[at++] = row[place];
    }
  }
  records.flush();
  added.end = file_->words();
  table_bytes_ += chain_table_bytes(added.rows, added.attributes.size());
  steps_.push_back(std::move(added));
}

void chain_steps::drop_first(std::size_t count) {
  for (std::size_t index = 0; index < count; ++index)
    table_bytes_ -= chain_table_bytes(steps_[index].rows, steps_[index].attributes.size());
  steps_.erase(steps_.begin(), steps_.begin() + static_cast<std::ptrdiff_t>(count));
  if (steps_.empty()) file_.reset();
}

std::size_t chain_steps::takes_now(const spill_space& space) const {
  std::uint64_t held = 0;
  std::size_t count = 0;
  for (const step& next : steps_) {
    const std::uint64_t bytes = chain_table_bytes(next.rows, next.attributes.size());
    if (count > 0 && !chain_takes(space, held, next.rows, next.attributes.size())) break;
    held += bytes;
    ++count;
  }
  return count;
}

spilled_relation spill_chain_join(spill_space& space, const spilled_relation& left,
                                  const chain_steps& steps, std::size_t count) {
  chain_join join(space, left, steps, count);
  return stored_result(space, join.plan(), left.row_count,
                       [&](row_target& rows) { join.run(rows); });
}

void spill_write_chain_join(spill_space& space, const spilled_relation& left,
                            const chain_steps& steps, output_buffer& out,
                            const table_layout& layout) {
  chain_join join(space, left, steps, steps.size());
  // The pass gives its target no memory to hold rows in: each is written as
  // it comes, on this thread.
  workers this_thread;
  write_result(space, join.plan(), out, layout, this_thread,
               [&](row_target& rows) { join.run(rows); });
}

}  // namespace natjoin
