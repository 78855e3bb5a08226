#include "spill/spilled_relation.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <utility>

#include "common/memory_plan.h"
#include "join/plan.h"
#include "os/memory.h"
#include "os/memory_ledger.h"
#include "spill/partitions.h"

namespace natjoin {

namespace {

// What no reference is: no value starts at address 0, and the others have a
// flag set.
constexpr value_ref no_ref = 0;

// The reference of the value of `row` in `column` when it is kept by its
// start, else no_ref; from any thread.
value_ref cut_ref_of(const text_column& column, std::size_t row) {
  const char* start = row < column.size() ? column.cut_start(row) : nullptr;
  return start != nullptr ? spill_space::cut_ref(start) : no_ref;
}

// The reference of the value of `row` in `column`, or of the empty text past
// its end.
value_ref ref_of(spill_space& space, const text_column& column, std::size_t row) {
  if (const value_ref cut = cut_ref_of(column, row); cut != no_ref) return cut;
  if (row >= column.size()) return space.keep_ref({});
  return space.keep_ref(column[row]);
}

// Hands every row of `relation`'s columns, as references in name order, to
// `take(row)`; `row` is valid until the next call.
template <typename take_function>
void each_row(spill_space& space, const mytype& relation, take_function&& take) {
  std::vector<const text_column*> order;
  for (const auto& [attribute, column] : relation.columns) {
    order.push_back(&column);
    space.note_longest(column.longest());
  }
  std::vector<value_ref> refs(order.size());
  const std::size_t rows = relation.row_count();
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t place = 0; place < order.size(); ++place) {
      refs[place] = ref_of(space, *order[place], row);
    }
    take(refs.data());
  }
}

}  // namespace

spilled_relation spill_relation(spill_space& space, mytype& relation) {
  spilled_relation spilled;
  spilled.name = relation.name;
  spilled.attributes = relation.attributes;
  spilled.rows = space.new_file();
  spilled.row_count = relation.row_count();
  record_writer writer(*spilled.rows, spilled.width(),
                       buffer_bytes(memory_plan::relation_writer.of(space.working_bytes())),
                       spilled.row_count);
  each_row(space, relation,
           [&](const value_ref* row) { std::copy(row, row + spilled.width(), writer.next()); });
  writer.flush();
  relation.columns.clear();
  release_cached_pages();
  return spilled;
}

namespace {

// The splitter of a relation being read into the partitions of its join with
// the running result, or null when they share no attribute.
std::unique_ptr<partition_splitter> split_while_read(spill_space& space, const attribute_map& left,
                                                     const attribute_map& right) {
  right_places places = place_right(right, find_shared_names(left, right));
  if (places.key.empty()) return nullptr;
  const std::uint64_t working = space.working_bytes();
  const std::uint64_t most = std::clamp<std::uint64_t>(
      memory_plan::split_count.of(working) / (8 * kibibyte), 1, most_partition_files);
  // A relation that outgrew its share of memory is large: it takes as many
  // partitions as the buffers allow. With the knob for tests, every
  // relation is split from its first row, and into four.
  std::size_t bits = 0;
  while ((std::uint64_t{2} << bits) <= most && (!space.budget().spills_everything() || bits < 2)) {
    ++bits;
  }
  const std::size_t count = std::size_t{1} << bits;
  return std::make_unique<partition_splitter>(
      space, std::move(places.key), std::move(places.kept), bits,
      buffer_bytes(memory_plan::split_writers.of(working) / count));
}

}  // namespace

row_spill::row_spill(spill_space& space, std::uint64_t memory_bytes,
                     const attribute_map& joined_with, workers& pool)
    : space_(space), memory_bytes_(memory_bytes), joined_with_(joined_with), pool_(pool) {}

row_spill::~row_spill() = default;

void row_spill::take(mytype& record, std::span<text_column* const> columns, row_cursor& rows) {
  if (spill_at_once()) to_disk(record);
  // The columns' size, as the memory ledger has them charged (their arrays
  // and their values kept whole), is looked at every few thousand values,
  // however wide the rows.
  const std::uint64_t charged_before = memory_ledger::shared().used();
  constexpr std::uint64_t values_between_checks = 16384;
  std::uint64_t values_read = 0;
  std::uint64_t next_check = values_between_checks;
  // Rows in their written form are cut on every thread: all of them when
  // they fit the share; else as many as fit, and the relation, too large
  // for it, goes to disk with them.
  if (!started() && rows.take_written_prefix(columns, pool_, memory_bytes_) != 0 &&
      !rows.taken_all()) {
    to_disk(record);
  }
  while (!started()) {
    if (!rows.next([columns](std::size_t place, std::string_view value, bool cut) {
          put(*columns[place], value, cut);
        })) {
      return;
    }
    values_read += columns.size();
    if (values_read >= next_check) {
      next_check = values_read + values_between_checks;
      // The relation outgrew its share of memory: the rows read so far and
      // every later one go to disk.
      const std::uint64_t charged = memory_ledger::shared().used();
      if (too_large(std::max(charged, charged_before) - charged_before)) to_disk(record);
    }
  }
  // On disk, rows in their written form are still cut on every thread, as
  // many as fit the share at a time, each lot moved on as the rows read
  // before the relation went to disk were; the rest one by one.
  while (rows.take_written_prefix(columns, pool_, memory_bytes_) != 0) rows_to_disk(record);
  while (rows.next([this](std::size_t place, std::string_view value, bool cut) {
    if (cut && spill_space::cuttable(value.size())) {
      assert(cut_value(value.data()) == value);
      space_.note_longest(value.size());
      row_[place] = spill_space::cut_ref(value.data());
    } else {
      row_[place] = space_.keep_ref(value);
    }
  })) {
    end_row();
  }
}

void row_spill::take_lot(mytype& record) {
  if (started()) return rows_to_disk(record);
  to_disk(record);
}

void row_spill::to_disk(mytype& record) {
  release_cached_pages();
  spilled_.name = record.name;
  spilled_.attributes = record.attributes;
  row_.assign(record.columns.size(), 0);
  if (!joined_with_.empty()) splitter_ = split_while_read(space_, joined_with_, record.attributes);
  if (splitter_ == nullptr) {
    spilled_.rows = space_.new_file();
    writer_ = std::make_unique<record_writer>(
        *spilled_.rows, row_.size(),
        buffer_bytes(memory_plan::relation_writer.of(space_.working_bytes())));
  }
  rows_to_disk(record);
}

void row_spill::rows_to_disk(mytype& record) {
  std::vector<const text_column*> order;
  for (const auto& [attribute, column] : record.columns) {
    order.push_back(&column);
    space_.note_longest(column.longest());
  }
  const std::size_t width = order.size();
  const std::size_t rows = record.row_count();
  // A batch of rows at a time: their references to the values kept by their
  // start made on every thread, then the others here, in row order (the
  // store of values kept whole is this thread's), then the rows moved on,
  // their key words found on every thread.
  const std::size_t batch = std::max<std::size_t>(
      1, buffer_bytes(memory_plan::relation_writer.of(space_.working_bytes())) /
             (std::max<std::size_t>(width, 1) * sizeof(value_ref)));
  batch_.resize(std::min(batch, rows) * width);
  const std::size_t task_rows = pool_.grain().probe_rows;
  for (std::size_t first = 0; first < rows; first += batch) {
    const std::size_t count = std::min(batch, rows - first);
    std::atomic<bool> all_cut = true;
    pool_.run((count + task_rows - 1) / task_rows, [&](std::size_t task) {
      const std::size_t end = std::min(count, (task + 1) * task_rows);
      bool cut = true;
      for (std::size_t row = task * task_rows; row < end; ++row) {
        for (std::size_t place = 0; place < width; ++place) {
          const value_ref ref = cut_ref_of(*order[place], first + row);
          batch_[row * width + place] = ref;
          cut = cut && ref != no_ref;
        }
      }
      if (!cut) all_cut.store(false, std::memory_order_relaxed);
    });
    if (!all_cut.load(std::memory_order_relaxed)) {
      for (std::size_t at = 0; at < count * width; ++at) {
        if (batch_[at] == no_ref)
          batch_[at] = ref_of(space_, *order[at % width], first + at / width);
      }
    }
    if (splitter_ != nullptr) {
      splitter_->add_rows(batch_.data(), count, width, pool_, [](std::size_t) {});
    } else {
      for (std::size_t row = 0; row < count; ++row) {
        std::copy_n(batch_.data() + row * width, width, writer_->next());
      }
    }
    spilled_.row_count += count;
  }
  // The columns stay, empty, in the record until finish.
  for (auto& [attribute, column] : record.columns) column = text_column(column.storage());
}

void row_spill::end_row() {
  if (splitter_ != nullptr) {
    splitter_->add(row_.data());
  } else {
    std::copy(row_.begin(), row_.end(), writer_->next());
  }
  ++spilled_.row_count;
}

spilled_relation row_spill::finish(mytype& record) {
  if (splitter_ != nullptr) {
    spilled_.partitioned = std::make_shared<split_rows>(splitter_->finish());
    splitter_.reset();
  } else {
    writer_->flush();
    writer_.reset();
  }
  batch_ = {};
  record.columns.clear();
  spilled_.name = record.name;
  spilled_.attributes = record.attributes;
  return std::move(spilled_);
}

void write_spilled(spill_space& space, const spilled_relation& relation, std::string_view name,
                   output_buffer& out, const table_layout& layout) {
  write_table_start(out, name, relation.attributes, layout);
  if (relation.width() > 0) {
    record_reader rows(*relation.rows, relation.width(),
                       buffer_bytes(memory_plan::relation_reader.of(space.working_bytes())));
    const std::vector<std::size_t> places = written_places(relation.attributes, layout);
    std::vector<value_ref> ordered(places.size());
    const bool in_name_order = layout.format == table_format::text || layout.order.empty();
    while (const value_ref* row = rows.next()) {
      if (!in_name_order) {
        for (std::size_t at = 0; at < places.size(); ++at) ordered[at] = row[places[at]];
        row = ordered.data();
      }
      write_row_line(space, row, relation.width(), out, layout.format);
    }
  }
  write_table_end(out, layout.format);
}

}  // namespace natjoin
