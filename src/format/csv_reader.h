// Reading one CSV or TSV file into one relation record. The file's first
// record is the header: the attribute names, in the file's order, each with
// the empty type text; every later record is one row.
//
// The records are read as Python's csv module reads RFC 4180 (its default
// dialect, with a comma or a tab as the delimiter):
// - Fields are separated by the delimiter; a record ends at a line feed, a
//   carriage return before it dropped, or at the end of the input (a carriage
//   return right before it dropped too, as the line reader drops one).
// - A field whose first byte is `"` is quoted: it runs to the next `"` not
//   followed by another `"`, may hold delimiters, carriage returns and line
//   feeds, and each `""` inside it is one `"`. Bytes between its closing `"`
//   and the next delimiter or record end are kept after the quoted part
//   (`"ab"c` is `abc`), and are a finding.
// - Any other field is taken byte for byte, `"` included, never trimmed.
// - A UTF-8 byte-order mark at the start of the input is skipped.
// - A record with nothing in it (an empty line) is skipped, before the
//   header too; a line holding `""` is a record of one empty field.
//
// What is an error: no header (an empty input, or one of empty lines only), a
// name given twice in the header, a record with more or fewer fields than the
// header, a quoted field that is never closed. Each is one line,
// "PATH:LINE: what" (the line where the record starts, counted from 1 with
// every line feed, those inside quoted fields included), or "PATH: what"
// without a header.
//
// Values are views into the input wherever its bytes are the value's: an
// unquoted field of a comma-separated input, ended by a delimiter or a line
// feed, is kept by its start (4 bytes, text_column::push_back_cut), since the
// cutting rule of format/cut.h finds it again; any other unquoted field, and
// a quoted field without `""` or bytes after its closing quote (its inner
// bytes), is kept whole as a view. Only a field with `""` or bytes after its
// closing quote, and a name of that kind, takes bytes of its own, in blocks
// that every column keeps alive with the input.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "format/delimited.h"
#include "format/findings.h"
#include "format/mytype.h"
#include "os/input_bytes.h"

namespace natjoin {

class workers;

inline constexpr char csv_delimiter = ',';
inline constexpr char tsv_delimiter = '\t';
inline constexpr char csv_quote = '"';
// What a UTF-8 byte-order mark is, at the start of an input.
inline constexpr std::string_view utf8_byte_order_mark = "\xef\xbb\xbf";

// A CSV or TSV input that cannot be read as a relation: what() is the one
// line "PATH:LINE: what went wrong", without the "natjoin: " prefix.
class csv_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One file read: its record and the order of its header.
struct csv_relation {
  // name: the name given; attributes: the header's names, each with the
  // empty type text; columns: one value per row, rows in the file's order.
  // Names and values are views into the input or into bytes of the
  // record's own, which every column keeps alive.
  mytype record;
  // The names in the header's order (the record's maps are in name order),
  // each once, views into the same bytes.
  std::vector<std::string_view> header;
  // What every column keeps alive: the input and the record's own bytes.
  // Held here, it keeps the names and values valid after the columns are
  // gone (their rows written to disk as references to those bytes).
  std::shared_ptr<const void> storage;
};

// Where the bytes come from and how they are cut.
struct csv_source {
  // csv_delimiter or tsv_delimiter.
  char delimiter = csv_delimiter;
  // The path as messages show it: "PATH:17: ...".
  std::string_view path;
  // The relation's name (csv_relation_name of the path).
  std::string_view relation_name;
};

// A relation's name from its file's path: the base name (after the last
// "/", or "\" on Windows) without its last extension, a "." that begins the
// base name not counting as one: "dir/orders.csv" is "orders", "a.b.csv" is
// "a.b", ".hidden" stays ".hidden"; "-" (standard input) is "stdin".
std::string csv_relation_name(std::string_view path);

// The format a file's name says it holds: tsv for a name that ends in ".tsv"
// or ".tab", csv for ".csv", in any case, also with ".gz" or ".zst" after
// it ("a.CSV.gz" is csv); text for any other name, "-" among them.
table_format named_format(std::string_view path);

// What an input that is not in the text format looks like, from its first
// two lines: tsv when both hold a tab, else csv when both hold a comma, else
// text (a single line, or lines without the delimiter, look like neither).
table_format delimited_look(std::string_view input);

// The number of fields of the input's header (its first record), 0 without
// one: what its relation's attributes are at most, counted before it is
// read.
std::size_t csv_header_fields(const input_bytes& input, const csv_source& source);

// Where the rows of a relation too large to be held whole go as they are
// read: the rows whose columns take at most `most_bytes` are read at a time
// into the record's columns, then handed to `take`, which empties the
// columns (each of them text_column of its storage) for the next lot.
//
// `temp_parent`, when not empty, is where a value that is not the input's
// bytes as they are (a quoted field with `""`) and is long goes as it is
// made: into a temporary file of its own, mapped (os/files.h,
// map_made_bytes), rather than into the relation's memory.
struct csv_lots {
  std::uint64_t most_bytes = 0;
  std::function<void(mytype& record)> take;
  std::string temp_parent;
};

// Reads the whole input into one relation. Without listing findings, the
// first error is thrown as csv_error, and findings (bytes after a closing
// quote) are noted (counted) as they are met. With listing, every error is
// listed as a finding too, on its line, and the reading goes on: a record of
// the wrong length, or with a quoted field never closed (which takes the
// rest of the input), is left out; a name given twice keeps its first
// place, its later fields are dropped; without a header, the record has no
// attributes. `findings` are this input's alone (their lines are its lines):
// one input_findings per file read.
//
// With `pool`, an input longer than its grain's cut_bytes is cut on every
// thread, in stretches of that many bytes or more (four per thread at most):
// the relation, the error thrown and the findings are the same as on one
// thread, in the same order.
//
// With `lots`, a relation whose columns would take more than
// lots->most_bytes (as many rows as the input has lines) is read a lot at a
// time, each handed to lots->take; the relation returned then holds the
// rows after the last lot taken, none. The errors and findings are those of
// a reading without lots, each thrown or noted when its lot is read.
csv_relation read_csv(const input_bytes& input, const csv_source& source, input_findings& findings,
                      workers& pool, const csv_lots* lots = nullptr);
csv_relation read_csv(const input_bytes& input, const csv_source& source, input_findings& findings);
// The same, noting no findings: every error is thrown.
csv_relation read_csv(const input_bytes& input, const csv_source& source, workers& pool,
                      const csv_lots* lots = nullptr);
csv_relation read_csv(const input_bytes& input, const csv_source& source);

}  // namespace natjoin
