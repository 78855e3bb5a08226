// A run over CSV or TSV files (--csv, --tsv): each file one relation, read
// by format/csv_reader.h, the relations folded from left to right with the
// natural join (run/fold.h: in memory within the budget, on disk past it),
// and the result written as a CSV or a TSV whose columns follow the files'
// headers, or in the text format.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/workers.h"
#include "format/csv_reader.h"
#include "os/input_bytes.h"
#include "os/output_sink.h"
#include "run/check.h"
#include "run/driver.h"
#include "run/fold.h"
#include "spill/spill.h"

namespace natjoin {

// One file given: the path as messages show it, the name of its relation
// (csv_relation_name of the path as given: "stdin" for "-"), its bytes
// (padded, as read_input_file gives them), which must outlive the run, and
// the delimiter it is read with, its own (files of several delimiters are
// joined in one run).
struct delimited_file {
  std::string path;
  std::string relation_name;
  const input_bytes* bytes = nullptr;
  char delimiter = csv_delimiter;
  // Where what in the file is most likely a mistake is noted (counted, for
  // the run's warning), or null; every file of a run has findings or none
  // has. They must outlive the run.
  input_findings* findings = nullptr;
};

// The relations are read first, every one, so that a file that cannot be
// read stops the run before any output is made; then folded and written.
// The memory they take counts against `budget` from the start: a relation
// past its share goes to disk once read, and a join that does not fit
// besides the others goes there too.
class delimited_run {
 public:
  delimited_run(workers& threads, const memory_budget& budget);

  // Reads every file with its delimiter into its relation, on the run's
  // threads. Throws
  // csv_error for a file that cannot be read as a relation.
  void read(const std::vector<delimited_file>& files);

  // Folds the relations read and writes the result to `sink`: in a
  // delimited format (form.format csv or tsv) a record of the column names
  // and one record per row, the columns in the order their names first
  // appear (the first file's header, then each later file's new names in
  // its header's order); in the text format, the line of the relations'
  // names joined by ",", an empty line, every relation read (its values in
  // name order) and "result", or "result" alone when form.result_only.
  // The last join is written as its rows are found, never built. The bytes
  // are the same for every thread count and every budget. What the fold
  // shows that is most likely a mistake (run/check.h: a product among them,
  // with its rows) is noted in each file's findings before its step.
  void write(output_sink& sink, const output_form& form);

 private:
  void watch(std::size_t at, operand& running);

  workers& threads_;
  fold steps_;
  // One per file: the header's order and the storage that keeps the names
  // and values (the record itself moved into its operand).
  std::vector<csv_relation> files_;
  std::vector<operand> relations_;
  // Each file's findings, or null.
  std::vector<input_findings*> findings_;
  fold_watch watch_;
};

}  // namespace natjoin
