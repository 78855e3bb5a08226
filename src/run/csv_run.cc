#include "run/csv_run.h"

#include <optional>
#include <set>
#include <utility>

#include "common/progress.h"
#include "format/output_buffer.h"
#include "format/text_format.h"

namespace natjoin {

namespace {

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

// Every value of the relations stays where it is for the whole run (in the
// files' bytes, or in bytes each relation's storage keeps alive), so a
// step on disk refers to the values no rule cuts again by their places.
delimited_run::delimited_run(workers& threads, const memory_budget& budget)
    : threads_(threads), steps_(budget, threads, {}, whole_values::placed) {}

void delimited_run::read(const std::vector<delimited_file>& files) {
  files_.reserve(files.size());
  relations_.reserve(files.size());
  // The progress line counts the bytes of every file as the input.
  run_progress& progress = run_progress::shared();
  std::uint64_t total = 0;
  for (const delimited_file& file : files) total += file.bytes->view().size();
  progress.start(total);
  // What cannot go to disk grows with the attributes: a budget found too
  // small for them names one that holds every header's.
  std::uint64_t attributes = 0;
  for (const delimited_file& file : files) {
    attributes += csv_header_fields(*file.bytes, {file.delimiter, file.path, file.relation_name});
  }
  steps_.space().bound_attributes(attributes);
  std::uint64_t read = 0;
  for (std::size_t at = 0; at < files.size(); ++at) {
    const delimited_file& file = files[at];
    progress.step(run_step::reading, at + 1, files.size());
    progress.relation_name(file.relation_name);
    findings_.push_back(file.findings);
    const csv_source source{file.delimiter, file.path, file.relation_name};
    relations_.emplace_back();
    steps_.read_in_lots(relations_.back(), [&](const csv_lots& lots) {
      files_.push_back(file.findings != nullptr
                           ? read_csv(*file.bytes, source, *file.findings, threads_, &lots)
                           : read_csv(*file.bytes, source, threads_, &lots));
      relations_.back().memory = std::move(files_.back().record);
    });
    read += file.bytes->view().size();
    progress.input_read(read);
  }
}

void delimited_run::watch(std::size_t at, operand& running) {
  input_findings* const findings = findings_[at];
  if (findings == nullptr) return;
  const operand& next = relations_[at];
  watch_.relation(*findings, findings->header_line(), next.memory.name, next.memory.attributes,
                  next.rows(), running.memory.attributes,
                  [&] { return std::optional<std::uint64_t>(steps_.rows_of(running)); });
}

void delimited_run::write(output_sink& sink, const output_form& form) {
  output_buffer out(sink);
  table_layout layout(form.format);
  if (form.format == table_format::text) {
    if (!form.result_only) {
      for (std::size_t at = 0; at < relations_.size(); ++at) {
        if (at > 0) out.put(value_separator);
        out.append(relations_[at].memory.name);
      }
      out.append(line_end);
      out.append(line_end);
      for (operand& relation : relations_) steps_.write_relation(relation, out);
    }
  } else {
    layout.order = first_appearances(files_);
  }
  // The fold frees each relation's columns once they are joined or on
  // disk; the names and values stay in the storage files_ keeps.
  operand running;
  for (std::size_t at = 0; at < relations_.size(); ++at) {
    operand& next = relations_[at];
    watch(at, running);
    if (at == 0) {
      steps_.start(next, running);
      if (relations_.size() == 1) steps_.write(running, out, layout);
    } else if (at + 1 == relations_.size()) {
      steps_.write_join(running, next, out, layout);
    } else {
      run_progress::shared().step(run_step::joining, at + 1, relations_.size());
      steps_.join(running, next);
      next.clear();
    }
  }
  out.flush();
}

}  // namespace natjoin
