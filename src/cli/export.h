// The relations of an input, or of CSV or TSV files, for other engines: each
// as a CSV file with its
// rows' positions, and one query in plain SQL that gives exactly the run's
// "result" (the same columns, rows and order), with scripts that load the
// files into SQLite, DuckDB and PostgreSQL, run the query and write
// result.csv; and the same plan as JSON, with a program that runs it on Dask.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "format/mytype.h"
#include "format/output_buffer.h"
#include "os/input_bytes.h"

namespace natjoin {

// Where the files go: `open(name)` gives a sink for a new file of that name,
// which the exporter writes through and then hands back to `close`.
struct export_files {
  std::function<std::unique_ptr<output_sink>(const std::string& name)> open;
  std::function<void(output_sink&)> close;
};

// Writes, through `files`:
// - NN-NAME.csv for the relation at position NN (two digits at least; NAME
//   its name with every byte but letters, digits, "-" and "_" made "_"):
//   RFC 4180, a header line of the attribute names in name order and one
//   more column, the row's position from 1, named to clash with no
//   attribute; every value as text, an empty one as "";
// - join.sql: the query over tables r01, r02, ... (columns c1, c2, ... in
//   name order and p, the position) giving the result of the fold; past 64
//   relations with attributes (more tables than SQLite joins in one query),
//   preceded by stages, temporary tables s1, s2, ... each joining the one
//   before with the next 63 relations;
// - run-sqlite.sql and run-duckdb.sql, which load the files as text
//   columns, run the query and write result.csv (a header line of the
//   attribute names, then the rows). SQLite runs join.sql after writing the
//   header line as a row (it writes none for a result without rows);
//   DuckDB, whose names ignore case, runs the same query with the header
//   line as its first row;
// - run-postgres.sql, for psql against an empty database: the files loaded
//   with \copy, the query with the header line as its first row (positional
//   names, as PostgreSQL refuses the name ""), written by \copy;
// - join.json: the files, the fold's steps (join/plan.h's plan_fold) and
//   the result's attributes with their origins and its order, in the stable
//   format docs/scale-out.md describes; every name a JSON string of one
//   character a byte (U+0000 to U+00FF), so that latin-1 gives the bytes
//   back;
// - run-dask.py, src/cli/run-dask.py as the build carried it into the tool,
//   which runs join.json on a Dask cluster and writes result.csv.
//
// Returns what the names and values hold that other engines take otherwise
// than natjoin does; the files are written all the same.
struct export_findings {
  bool not_utf8 = false;  // bytes that are not UTF-8: DuckDB, Spark and Trino reject them
  bool nul = false;       // NUL bytes: PostgreSQL rejects them, SQLite's shell and
                          // pandas end a text at the first one
};
// For an input in the text format: its relations, each read and written in
// turn.
export_findings export_relations(const input_bytes& input, const export_files& files);
// For relations read already (one per CSV or TSV file, in the order given):
// relation NN is relations[NN - 1], and the join is their fold as they
// stand. Their names, values and columns' storage must outlive the call.
export_findings export_relations(const std::vector<mytype>& relations, const export_files& files);

}  // namespace natjoin
