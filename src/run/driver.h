// One run of natjoin, from the input's bytes to an output sink, with no files
// or console involved, so that tests drive whole runs in memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/workers.h"
#include "format/delimited.h"
#include "format/findings.h"
#include "format/mytype.h"
#include "format/output_buffer.h"
#include "os/input_bytes.h"
#include "spill/spill.h"

namespace natjoin {

// What a run writes: the whole output (the command line, every relation and
// "result"), or "result" alone, in the text format or as a CSV or a TSV of
// its attribute names and rows (format/delimited.h). A delimited format is
// always the result alone.
struct output_form {
  bool result_only = false;
  table_format format = table_format::text;

  bool whole() const { return !result_only && format == table_format::text; }
};

// Copies the command line (the input's first line) and an empty line to the
// output, skips the second line, reads as many relations as the command line
// holds "," plus one and writes each back, folds them from left to right with
// the natural join, and writes that join last as the relation "result".
// Everything is handed to `sink` by the time run returns; a failure of the
// sink, or running out of memory, propagates as an exception. Values are
// kept in 4 bytes each when the input is padded (os/input_bytes.h).
//
// The joins run on `threads` threads (the caller's included); the output is
// the same for every count. Within `budget`, relations and joins that would
// not fit in memory go to temporary files, with the same output.
//
// What in the input is most likely a mistake is noted in `findings` as it is
// read (run/check.h), at no second pass over the rows; the output is the
// same.
//
// With a `form` other than the whole output, only "result" is written, in
// that form: the same rows in the same order, for every thread count and
// budget.
void run(const input_bytes& input, output_sink& sink, workers& threads, const memory_budget& budget,
         input_findings& findings, const output_form& form = {});
void run(const input_bytes& input, output_sink& sink, workers& threads,
         const memory_budget& budget = {});

// Runs the same fold as run without writing any relation, and describes it
// to `sink`: one line per relation read, with its position, name, attribute
// and row counts, the attributes it is joined on (or that it makes a
// product), the names it shares with the running result under a different
// type text (which are not joined on), and the rows the step gives; then a
// line with the result's attribute and row counts. The last join is counted
// without being built, so the result's size costs no memory. A step that
// wrote to temporary files under `budget` says how many bytes.
void explain(const input_bytes& input, output_sink& sink, workers& threads,
             const memory_budget& budget = {});

// explain over relations read some other way (CSV or TSV files), in the
// order given. Their type texts are all empty, so none are named, and the
// names joined on are each between double quotes ("", "country"). Their columns' storage must
// outlive the call (values kept whole go to disk as references to it): callers pass copies, which
// share it, and keep the relations.
void explain_relations(std::vector<mytype> relations, output_sink& sink, workers& threads,
                       const memory_budget& budget = {});

// The whole output of a run over `input`, for tests, and the description
// explain gives of it.
std::string run_to_string(std::string input, std::size_t threads = 1, work_grain grain = {},
                          const memory_budget& budget = {});
// The output of a run in `form`, for tests.
std::string form_to_string(std::string input, const output_form& form, std::size_t threads = 1,
                           work_grain grain = {}, const memory_budget& budget = {});
std::string explain_to_string(std::string input, std::size_t threads = 1, work_grain grain = {},
                              const memory_budget& budget = {});

}  // namespace natjoin
