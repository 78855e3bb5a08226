// Relations and running results on disk: a spilled_relation keeps its name
// and attributes in memory and its rows in a spill_file, one reference per
// attribute in name order; the ways a relation gets there (moved from its
// columns, or taken row by row while it is read, by row_spill); and writing
// one back as row lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/delimited.h"
#include "format/mytype.h"
#include "format/output_buffer.h"
#include "format/row_sink.h"
#include "format/text_column.h"
#include "format/text_format.h"
#include "os/large_allocator.h"
#include "spill/budget.h"
#include "spill/spill_file.h"

namespace natjoin {

struct split_rows;
class partition_splitter;

// A relation or running result on disk: its name and attributes in memory,
// its rows as records of references, one per attribute in name order. A
// relation read to be joined with a running result known by then is instead
// split by its key into the partitions of that join as it is read
// (`partitioned`, and no `rows`): it is only ever that join's right operand.
struct spilled_relation {
  std::string name;
  attribute_map attributes;
  std::unique_ptr<spill_file> rows;
  std::shared_ptr<split_rows> partitioned;
  std::uint64_t row_count = 0;

  std::size_t width() const { return attributes.size(); }
};

// The rows of `relation` moved to disk; the record keeps its name and
// attributes and loses its columns.
spilled_relation spill_relation(spill_space& space, mytype& relation);

// The rows of a relation being read go to disk from the row the reader
// reached when the relation outgrew its share of the budget: a row_sink that
// keeps rows in the columns, as the default does, until then.
//
// `joined_with` holds the attributes of the running result the relation is
// to be joined with (none before the first join): with common attributes,
// its rows go straight into that join's partitions.
class row_spill : public row_sink {
 public:
  // Rows in their written form are cut on the threads of `pool`, as many
  // as fit the share at a time (row_cursor::take_written_prefix).
  row_spill(spill_space& space, std::uint64_t memory_bytes, const attribute_map& joined_with,
            workers& pool);
  ~row_spill() override;

  // Keeps the rows in the columns until they outgrow the share of memory,
  // then moves them to disk and takes the rest there. With the knob for
  // tests set, every relation goes to disk from its first row.
  void take(mytype& record, std::span<text_column* const> columns, row_cursor& rows) override;

  // Moves the rows in the record's columns, read by other means than a
  // row_cursor (a CSV or TSV file, a lot at a time), to disk, after the
  // lots moved before, and empties the columns.
  void take_lot(mytype& record);
  // The share of memory the relation's columns may take before they go to
  // disk.
  std::uint64_t memory_bytes() const { return memory_bytes_; }

  bool started() const { return writer_ != nullptr || splitter_ != nullptr; }
  // The relation on disk once read (its name and attributes from `record`).
  spilled_relation finish(mytype& record);

 private:
  bool spill_at_once() const { return space_.budget().spills_everything(); }
  bool too_large(std::uint64_t bytes) const { return bytes > memory_bytes_; }
  // Moves the rows read so far to disk; the rest come through take.
  void to_disk(mytype& record);
  // Moves the rows in the record's columns to disk, once it is started, and
  // empties the columns.
  void rows_to_disk(mytype& record);
  void end_row();

  spill_space& space_;
  std::uint64_t memory_bytes_;
  const attribute_map& joined_with_;
  workers& pool_;
  spilled_relation spilled_;
  std::unique_ptr<record_writer> writer_;
  std::unique_ptr<partition_splitter> splitter_;
  std::vector<value_ref> row_;
  // The references of a batch of rows being moved to disk.
  std::vector<value_ref, large_allocator<value_ref>> batch_;
};

// Writes a relation on disk as write_relation_as writes one in memory, under
// `name`, in `layout`.
void write_spilled(spill_space& space, const spilled_relation& relation, std::string_view name,
                   output_buffer& out, const table_layout& layout = {});

// Writes one row of `width` references as a row line, or as a record in a
// delimited `format`.
template <typename buffer_type>
void write_row_line(const spill_space& space, const value_ref* refs, std::size_t width,
                    buffer_type& out, table_format format) {
  if (format != table_format::text) {
    return write_record(out, format, width,
                        [&](std::size_t place) { return space.value(refs[place]); });
  }
  for (std::size_t place = 0; place < width; ++place) {
    if (place > 0) out.put(value_separator);
    space.write_value(refs[place], out);
  }
  out.append(line_end);
}

}  // namespace natjoin
