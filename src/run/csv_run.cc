#include "run/csv_run.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "common/progress.h"
#include "format/delimited.h"
#include "format/output_buffer.h"
#include "format/text_format.h"
#include "join/join.h"
#include "join/ordered_output.h"
#include "os/memory_ledger.h"
#include "spill/budget.h"

namespace natjoin {

delimited_join_too_large::delimited_join_too_large(std::uint64_t budget_bytes)
    : std::runtime_error("the join does not fit in the memory budget of " +
                         size_text(budget_bytes) +
                         "; CSV and TSV files are joined in memory only: give a larger "
                         "--memory-limit") {}

namespace {

// The bytes of `most_bytes` the run's structures do not hold yet, less the
// output's buffer.
std::uint64_t spare_bytes(std::uint64_t most_bytes) {
  const std::uint64_t held = memory_ledger::shared().used() + output_buffer::default_capacity;
  return most_bytes > held ? most_bytes - held : 0;
}

// The names of every header, each once, in the order they first appear.
std::vector<std::string_view> first_appearances(const std::vector<csv_relation>& relations) {
  std::vector<std::string_view> names;
  std::set<std::string_view> seen;
  for (const csv_relation& relation : relations) {
    for (const std::string_view name : relation.header) {
      if (seen.insert(name).second) names.push_back(name);
    }
  }
  return names;
}

}  // namespace

delimited_join join_delimited(const std::vector<delimited_file>& files, char delimiter,
                              workers& threads, std::uint64_t most_bytes) {
  delimited_join joined;
  joined.relations.reserve(files.size());
  // The progress line counts the bytes of every file as the input.
  run_progress& progress = run_progress::shared();
  std::uint64_t total = 0;
  for (const delimited_file& file : files) total += file.bytes->view().size();
  progress.start(total);
  std::uint64_t read = 0;
  for (std::size_t at = 0; at < files.size(); ++at) {
    const delimited_file& file = files[at];
    progress.step(run_step::reading, at + 1, files.size());
    progress.relation_name(file.relation_name);
    joined.relations.push_back(
        read_csv(*file.bytes, {delimiter, file.path, file.relation_name}, threads));
    read += file.bytes->view().size();
    progress.input_read(read);
  }
  // The first relation starts the result: the same columns, named "result".
  joined.result = joined.relations.front().record.join(mytype(), threads);
  for (std::size_t next = 1; next < joined.relations.size(); ++next) {
    progress.step(run_step::joining, next + 1, joined.relations.size());
    std::optional<mytype> step = join_handing_over(joined.result, joined.relations[next].record,
                                                   threads, spare_bytes(most_bytes));
    if (!step) throw delimited_join_too_large(most_bytes);
    joined.result = std::move(*step);
  }
  joined.columns = first_appearances(joined.relations);
  return joined;
}

namespace {

// The rows of `order`'s columns as delimited records, in pieces made on
// every thread and written in order, the pieces held within `most_bytes`:
// the same bytes as one thread writes.
void write_rows_in_pieces(const std::vector<const text_column*>& order, table_format format,
                          output_buffer& out, workers& threads, std::uint64_t most_bytes) {
  if (order.empty()) return;
  const std::uint64_t rows = order.front()->size();
  std::uint64_t row_bytes = delimited_record_end.size();
  for (const text_column* column : order) row_bytes += field_bytes_most(column->longest()) + 1;
  const writing_plan plan = writing_plan::within(spare_bytes(most_bytes), threads.size(),
                                                 threads.grain().piece_rows, row_bytes);
  const std::uint64_t pieces = (rows + plan.piece_rows - 1) / plan.piece_rows;
  ordered_writer writer(threads, out, plan);
  writer.write(pieces, [&](std::uint64_t piece, auto& buffer) {
    const std::uint64_t begin = piece * plan.piece_rows;
    const std::uint64_t end = std::min(rows, begin + plan.piece_rows);
    write_delimited_rows(buffer, order, format, begin, end);
    run_progress::shared().rows_written(end - begin);
  });
  writer.finish();
}

}  // namespace

void write_delimited_join(const delimited_join& joined, output_sink& sink, const output_form& form,
                          workers& threads, std::uint64_t most_bytes) {
  run_progress::shared().step(run_step::writing);
  output_buffer out(sink);
  const mytype& result = joined.result;
  if (form.format == table_format::text) {
    if (!form.result_only) {
      for (std::size_t at = 0; at < joined.relations.size(); ++at) {
        if (at > 0) out.put(value_separator);
        out.append(joined.relations[at].record.name);
      }
      out.append(line_end);
      out.append(line_end);
      for (const csv_relation& relation : joined.relations) relation.record.write_relation(out);
    }
    write_relation_as(out, "result", result.attributes, result.columns);
    run_progress::shared().rows_written(result.row_count());
  } else {
    const std::vector<std::string_view>& names = joined.columns;
    write_record(out, form.format, names.size(), [&](std::size_t place) { return names[place]; });
    std::vector<const text_column*> order;
    order.reserve(names.size());
    for (const std::string_view name : names) order.push_back(&result.columns.find(name)->second);
    write_rows_in_pieces(order, form.format, out, threads, most_bytes);
  }
  out.flush();
}

}  // namespace natjoin
