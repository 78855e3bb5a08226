#include "run/csv_run.h"

#include <optional>
#include <set>
#include <utility>

#include "common/progress.h"
#include "format/delimited.h"
#include "format/output_buffer.h"
#include "format/text_format.h"
#include "join/join.h"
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
    joined.relations.push_back(read_csv(*file.bytes, {delimiter, file.path, file.relation_name}));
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

void write_delimited_join(const delimited_join& joined, output_sink& sink,
                          const output_form& form) {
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
  } else {
    const std::vector<std::string_view>& names = joined.columns;
    write_record(out, form.format, names.size(), [&](std::size_t place) { return names[place]; });
    std::vector<const text_column*> order;
    order.reserve(names.size());
    for (const std::string_view name : names) order.push_back(&result.columns.find(name)->second);
    write_delimited_rows(out, order, form.format);
  }
  out.flush();
  run_progress::shared().rows_written(joined.result.row_count());
}

}  // namespace natjoin
