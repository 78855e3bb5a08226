// A run over CSV or TSV files (--csv, --tsv): each file one relation, read
// by format/csv_reader.h, the relations folded from left to right with the
// natural join in memory (join/join.h), and the result written as a CSV or
// a TSV whose columns follow the files' headers, or in the text format.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/workers.h"
#include "format/csv_reader.h"
#include "format/mytype.h"
#include "os/input_bytes.h"
#include "os/output_sink.h"
#include "run/driver.h"

namespace natjoin {

// One file given: the path as messages show it, the name of its relation
// (csv_relation_name of the path as given: "stdin" for "-"), and its bytes
// (padded, as read_input_file gives them), which must outlive the join read
// from them.
struct delimited_file {
  std::string path;
  std::string relation_name;
  const input_bytes* bytes = nullptr;
};

// The fold of the files does not fit the memory budget: these runs join in
// memory only, so the message names --memory-limit. what() is the message
// without the "natjoin: " prefix.
class delimited_join_too_large : public std::runtime_error {
 public:
  explicit delimited_join_too_large(std::uint64_t budget_bytes);
};

// The relations read and their join.
struct delimited_join {
  // One per file, in the order given.
  std::vector<csv_relation> relations;
  // The natural join of them all, named "result", rows in natjoin's row
  // order: left rows in order, and for each the right rows in order.
  mytype result;
  // The result's attribute names in the order they first appear: the first
  // file's header, then each later file's new names in its header's order.
  std::vector<std::string_view> columns;
};

// Reads every file with `delimiter` (csv_delimiter or tsv_delimiter) into
// its relation, and joins them on
// `threads`; the result is the same for every thread count. Throws
// csv_error for a file that cannot be read as a relation, and
// delimited_join_too_large when a step would take more than `most_bytes`.
delimited_join join_delimited(const std::vector<delimited_file>& files, char delimiter,
                              workers& threads, std::uint64_t most_bytes);

// Writes the join to `sink`: in a delimited format (form.format csv or tsv)
// a record of the column names and one record per row, the columns in
// joined.columns' order; in the text format, the line of the relations'
// names joined by ",", an empty line, every relation read (its values in
// name order) and "result", or "result" alone when form.result_only. The
// delimited rows are made in pieces on every thread of `threads`, held
// within `most_bytes`; the bytes are the same for every thread count.
void write_delimited_join(const delimited_join& joined, output_sink& sink, const output_form& form,
                          workers& threads, std::uint64_t most_bytes);

}  // namespace natjoin
