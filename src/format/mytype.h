// The relation record: one relation (its name, its attributes with their type
// texts, and its values stored column by column), the command line of the
// input and the reader's working line; its text format and its natural join.
//
// Texts are byte strings, read and written byte for byte, never trimmed,
// quoted or interpreted. Attribute names are ordered by ascending unsigned
// byte value, a proper prefix first; every pass over the attributes follows
// that order. Row i is the i-th value of every column; the row count is the
// size of the first column (the one with the smallest name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/workers.h"
#include "format/delimited.h"
#include "format/findings.h"
#include "format/line_reader.h"
#include "format/output_buffer.h"
#include "format/row_sink.h"
#include "format/text_column.h"
#include "os/memory_ledger.h"

namespace natjoin {

// Attribute names and type texts are views into the input, which the columns'
// storage (and, for a run, the run's own) keeps alive; the maps' nodes are
// charged to the memory ledger as memory that cannot go to disk.
using column_map = std::map<std::string_view, text_column, std::less<>,
                            charged_allocator<std::pair<const std::string_view, text_column>>>;
using attribute_map =
    std::map<std::string_view, std::string_view, std::less<>,
             charged_allocator<std::pair<const std::string_view, std::string_view>>>;

class mytype {
 public:
  // Attribute name to its values, one per row.
  column_map columns;
  // Attribute name to its type text.
  attribute_map attributes;
  std::string name;
  // The input's first line; only the record that reads it holds one.
  std::string command_text;
  // The line last read by read_line; read_relation leaves it empty.
  std::string line;

  // A record with all five fields empty. Copies and assignments take all five
  // fields; copied columns share their bytes with the original.
  mytype() = default;

  // Unless the input is at its end, reads one line into command_text.
  void read_command(line_reader& in);
  // Unless the input is at its end, reads one line into line.
  mytype& read_line(line_reader& in);

  // Reads one relation: a header line, row lines up to the first empty line
  // (or the end of the input), and that empty line. Does nothing when the
  // input is already at its end.
  //
  // Header: the name is the text before the first "(" (the whole line when
  // there is none); the rest is cut into items at ", ". An item's attribute
  // name runs to its first blank; its type text runs from there to the item's
  // end, the last item's to the last ")". A rest without "," is the last item
  // and anything after its ")" is ignored; a rest that ends in "," or ", " ends
  // the header there. See mytype.cc for the exact cuts.
  //
  // Rows: the k-th value of a row (values cut at every ",") goes to the k-th
  // attribute in name order. Missing values are empty texts; values past the
  // last attribute are dropped, except on a last line without a line end,
  // where they make further rows. A relation without attributes skips its
  // lines up to the empty line that ends it.
  //
  // Expects a record whose maps are empty: it appends to the columns present.
  //
  // The rows of a relation with attributes go into the columns; in the
  // second form they are taken by `rows` (row_sink.h) from a cursor that
  // cuts them, and a sink may keep them elsewhere and leave the columns as
  // it chooses. What in the header and the rows is most likely a mistake is
  // noted in `findings` (findings.h), as the lines are read.
  void read_relation(line_reader& in);
  void read_relation(line_reader& in, row_sink& rows, input_findings& findings);

  // read_relation followed by write_relation, in one pass over the rows when
  // the record starts empty: each row is written as it is read.
  void read_and_write_relation(line_reader& in, output_buffer& out);
  void read_and_write_relation(line_reader& in, output_buffer& out, row_sink& rows,
                               input_findings& findings);

  // The bytes this record's columns take, besides the values' own bytes.
  std::uint64_t memory_bytes() const;

  // Writes command_text, a line end, and an empty line.
  void write_command(output_buffer& out) const;

  // Writes the header (name, "(", "NAME TYPE" items joined by ", ", ")"), one
  // line per row with the values joined by ",", and an empty line. A record
  // without attributes is written as its name and "(" on a single line. A
  // column shorter than the first is written with empty texts in its place.
  void write_relation(output_buffer& out) const;

  // Empties all five fields.
  mytype& clear();

  // The number of rows: the size of the first column, 0 without columns.
  std::size_t row_count() const { return columns.empty() ? 0 : columns.begin()->second.size(); }

  // A copy of command_text.
  std::string command() const { return command_text; }

  // The number of "," in `text`.
  std::size_t comma(std::string_view text) const;

  // The natural join of this record (the left operand) with `right`, named
  // "result", on one thread: join/join.h says what it gives, and holds the
  // join itself, which this forwards to.
  mytype join(mytype right) const;
  // The same on every thread of `threads`; the result does not depend on
  // their number. Called on a record about to be replaced by the result, as
  // a fold does, the join may take its columns instead of copying them.
  mytype join(mytype right, workers& threads) const&;
  mytype join(mytype right, workers& threads) &&;

 private:
  // read_relation, writing the relation to `echo` as it goes when that is
  // not null (read_and_write_relation's). Returns false when the input was
  // already at its end.
  bool read_relation(line_reader& in, output_buffer* echo, row_sink& rows,
                     input_findings& findings);
};

// Writes a header line as write_relation does: the name, "(", the items and
// ")" with a line end; with no attributes only the name and "(".
void write_header(output_buffer& out, std::string_view name, const attribute_map& attributes);

// Where each field of a table written in `layout` comes from: for each
// place written, the place of its attribute in `attributes` (name order).
// In name order (the text format, or no order given) that is every place in
// turn; a delimited order must name every attribute once.
std::vector<std::size_t> written_places(const attribute_map& attributes,
                                        const table_layout& layout);
// `items`, one per attribute in name order, in the order of `places`
// (written_places).
template <typename item_type>
std::vector<item_type> in_written_order(const std::vector<item_type>& items,
                                        const std::vector<std::size_t>& places) {
  std::vector<item_type> ordered;
  ordered.reserve(places.size());
  for (const std::size_t place : places) ordered.push_back(items[place]);
  return ordered;
}

// Writes a relation in the written form of write_relation, under `name`;
// or, in a delimited layout, as the record of its attribute names and one
// record per row (delimited.h), fields in the layout's order.
void write_relation_as(output_buffer& out, std::string_view name, const attribute_map& attributes,
                       const column_map& columns, const table_layout& layout = {});

// Writes one delimited record per row (delimited.h) of rows [begin, end),
// the field at each place from the column at that place of `order` (a
// column shorter than the row gives an empty text); `buffer_type` is an
// output_buffer or a growing_buffer, so that pieces made on many threads
// write their rows the same way.
template <typename buffer_type>
void write_delimited_rows(buffer_type& out, const std::vector<const text_column*>& order,
                          table_format format, std::uint64_t begin, std::uint64_t end) {
  const char delimiter = delimiter_of(format);
  const bool only_field = order.size() == 1;
  for (auto row = static_cast<std::size_t>(begin); row < end; ++row) {
    // write_record's bytes, each field written by its column.
    for (std::size_t place = 0; place < order.size(); ++place) {
      const text_column* const column = order[place];
      if (place > 0) out.put(delimiter);
      if (row < column->size()) {
        column->write_field(row, out, delimiter, only_field);
      } else {
        write_field(out, std::string_view(), delimiter, only_field);
      }
    }
    out.append(delimited_record_end);
  }
}
// The same for every row, the first column giving the row count.
void write_delimited_rows(output_buffer& out, const std::vector<const text_column*>& order,
                          table_format format);

// What a table in `layout` starts with: write_header's line in the text
// format, the record of the attribute names in a delimited one, in the
// layout's order.
void write_table_start(output_buffer& out, std::string_view name, const attribute_map& attributes,
                       const table_layout& layout);
// What it ends with: the empty line of the text format, nothing in a
// delimited one.
void write_table_end(output_buffer& out, table_format format);

}  // namespace natjoin
