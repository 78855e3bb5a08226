#include "format/mytype.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/progress.h"
#include "format/findings.h"
#include "format/header_cut.h"
#include "format/text_format.h"

namespace natjoin {

namespace {

constexpr auto npos = std::string_view::npos;

// Enters the items of a header into `record`: a name given more than once
// takes the type text of its last item. Names and type texts are views into
// the header, which the columns' storage keeps alive. Returns whether a name
// was given more than once.
bool enter_header_items(mytype& record, header_items& cut,
                        const std::shared_ptr<const void>& storage) {
  const bool fresh = record.attributes.empty();
  std::size_t items = 0;
  header_item item;
  while (cut.next(item)) {
    ++items;
    record.attributes.insert_or_assign(item.attribute, item.type);
    const auto [column, made] = record.columns.try_emplace(item.attribute, storage);
    if (!made) column->second.share_storage(storage);
  }
  if (fresh) return items > record.attributes.size();
  // A record that held attributes before (read twice into): the header's
  // names are counted on their own.
  attribute_map names;
  header_items again(cut.header());
  while (again.next(item)) names.try_emplace(item.attribute);
  return items > names.size();
}

}  // namespace

header_items::header_items(std::string_view header) : header_(header) {
  const std::size_t open = header.find(name_end);
  rest_ = open == npos ? header : header.substr(open + 1);
  name_ = open == npos ? header : header.substr(0, open);
}

std::size_t header_items::next_of(char wanted, std::size_t& found, std::size_t from) {
  if (found != npos && (found == unknown || found < from)) found = header_.find(wanted, from);
  return found == npos ? npos : found - from;
}

bool header_items::next(header_item& item) {
  if (rest_.empty()) return false;
  const std::string_view rest = rest_;
  const auto position = static_cast<std::size_t>(rest.data() - header_.data());
  const std::size_t blank = next_of(item_blank, blank_, position);
  const std::size_t comma = next_of(item_separator, comma_, position);

  item.attribute = blank == npos ? rest : rest.substr(0, blank);
  const std::size_t type_start = blank == npos ? 0 : blank + 1;
  // Only the last item, the one without a ",", ends at the last ")".
  std::size_t type_end = comma != npos ? comma : rest.rfind(header_end);
  if (type_end == npos || type_end < type_start) type_end = rest.size();
  item.type = rest.substr(type_start, type_end - type_start);
  item.typed = blank != npos && (comma == npos || blank < comma);
  item.separator = comma == npos ? npos : position + comma;

  // The last item: nothing after it counts, whether or not a ")" closes it, so
  // a header that is cut short or has text after its ")" still ends here.
  // The comma and the character after it (the blank of ", ") are skipped; a
  // header that ends in "," or ", " ends with the items before it.
  if (comma == npos || comma + item_separator_width >= rest.size()) {
    rest_ = {};
  } else {
    rest_ = rest.substr(comma + item_separator_width);
  }
  return true;
}

void mytype::read_command(line_reader& in) {
  std::string_view text;
  if (in.read(text)) command_text.assign(text);
}

mytype& mytype::read_line(line_reader& in) {
  std::string_view text;
  if (in.read(text)) line.assign(text);
  return *this;
}

void mytype::read_relation(line_reader& in) {
  row_sink into_columns;
  input_findings none(findings_kept::none);
  read_relation(in, into_columns, none);
}

void mytype::read_relation(line_reader& in, row_sink& rows, input_findings& findings) {
  read_relation(in, nullptr, rows, findings);
}

void mytype::read_and_write_relation(line_reader& in, output_buffer& out) {
  row_sink into_columns;
  input_findings none(findings_kept::none);
  read_and_write_relation(in, out, into_columns, none);
}

void mytype::read_and_write_relation(line_reader& in, output_buffer& out, row_sink& rows,
                                     input_findings& findings) {
  if (!columns.empty() || !attributes.empty() || !read_relation(in, &out, rows, findings)) {
    read_relation(in, nullptr, rows, findings);
    write_relation(out);
  }
}

std::uint64_t mytype::memory_bytes() const {
  std::uint64_t bytes = 0;
  for (const auto& [attribute, column] : columns) bytes += column.memory_bytes();
  return bytes;
}

bool mytype::read_relation(line_reader& in, output_buffer* echo, row_sink& rows,
                           input_findings& findings) {
  std::string_view header;
  const std::size_t before = in.position();
  if (!in.read(header)) return false;

  header_items cut(header);
  name.assign(cut.name());
  run_progress::shared().relation_name(name);
  const bool named_twice = enter_header_items(*this, cut, in.storage());
  // A relation the input does not hold (nothing was left to read) is the
  // run's to note, against the command line.
  const bool held = in.position() != before;
  const std::uint64_t header_line = in.lines_read();
  if (findings.noting() && held) {
    findings.start_relation(header_line);
    findings.note_header(header_line, header, name, named_twice);
  }

  // Resolve the columns once: row values go to them in name order.
  std::vector<text_column*> order;
  order.reserve(columns.size());
  for (auto& [attribute, column] : columns) order.push_back(&column);
  if (echo != nullptr) write_header(*echo, name, attributes);

  std::string_view row;
  in.read(row);
  if (order.empty()) {
    // No column takes the values: the rows are skipped up to the empty line
    // that ends the relation, or to the end of the input.
    while (!row.empty() && in.read(row)) {
    }
    if (findings.noting() && held) {
      // The line that ended the skipping is not counted, nor a last read
      // that found nothing.
      const std::uint64_t skipped = in.lines_read() - header_line;
      findings.note_without_attributes(header_line, header, name,
                                       skipped > 0 && row.empty() ? skipped - 1 : skipped);
    }
  } else {
    row_cursor cursor(in, echo, order.size(), row, findings);
    rows.take(*this, order, cursor);
    // A sink that stopped early leaves its rows skipped.
    while (cursor.next([](std::size_t, std::string_view, bool) {})) {
    }
    if (findings.noting() && held) findings.note_rows_read();
  }
  if (echo != nullptr) echo->append(line_end);
  line.clear();
  return true;
}

void mytype::write_command(output_buffer& out) const {
  out.append(command_text);
  out.append(line_end);
  out.append(line_end);
}

void write_header(output_buffer& out, std::string_view name, const attribute_map& attributes) {
  out.append(name);
  out.put(name_end);
  std::size_t written = 0;
  for (const auto& [attribute, type] : attributes) {
    out.append(attribute);
    out.put(item_blank);
    out.append(type);
    if (++written < attributes.size()) {
      out.append(written_item_separator);
    } else {
      out.put(header_end);
      out.append(line_end);
    }
  }
}

std::vector<std::size_t> written_places(const attribute_map& attributes,
                                        const table_layout& layout) {
  std::vector<std::size_t> places(attributes.size());
  if (layout.format == table_format::text || layout.order.empty()) {
    for (std::size_t place = 0; place < places.size(); ++place) places[place] = place;
    return places;
  }
  assert(layout.order.size() == attributes.size());
  // Each name's place by one walk of the map: linear in the attributes,
  // however many a header holds.
  std::unordered_map<std::string_view, std::size_t> place_of;
  place_of.reserve(attributes.size());
  std::size_t place = 0;
  for (const auto& [attribute, type] : attributes) place_of.emplace(attribute, place++);
  for (std::size_t at = 0; at < places.size(); ++at) {
    const auto found = place_of.find(layout.order[at]);
    assert(found != place_of.end());
    places[at] = found->second;
  }
  return places;
}

void write_table_start(output_buffer& out, std::string_view name, const attribute_map& attributes,
                       const table_layout& layout) {
  if (layout.format == table_format::text) return write_header(out, name, attributes);
  std::vector<std::string_view> names;
  names.reserve(attributes.size());
  for (const auto& [attribute, type] : attributes) names.push_back(attribute);
  const std::vector<std::size_t> places = written_places(attributes, layout);
  write_record(out, layout.format, names.size(),
               [&](std::size_t place) { return names[places[place]]; });
}

void write_table_end(output_buffer& out, table_format format) {
  if (format == table_format::text) out.append(line_end);
}

void write_delimited_rows(output_buffer& out, const std::vector<const text_column*>& order,
                          table_format format) {
  if (order.empty()) return;
  write_delimited_rows(out, order, format, 0, order.front()->size());
}

void write_relation_as(output_buffer& out, std::string_view name, const attribute_map& attributes,
                       const column_map& columns, const table_layout& layout) {
  const table_format format = layout.format;
  write_table_start(out, name, attributes, layout);
  if (!columns.empty()) {
    std::vector<const text_column*> by_name;
    by_name.reserve(columns.size());
    for (const auto& [attribute, column] : columns) by_name.push_back(&column);
    if (format != table_format::text) {
      std::vector<const text_column*> order;
      order.reserve(by_name.size());
      for (const std::size_t place : written_places(attributes, layout)) {
        order.push_back(by_name[place]);
      }
      write_delimited_rows(out, order, format);
    }
    const std::size_t rows = format == table_format::text ? by_name.front()->size() : 0;
    const text_column* const last = by_name.back();
    for (std::size_t row = 0; row < rows; ++row) {
      for (const text_column* column : by_name) {
        out.append(column->value_or_empty(row));
        if (column != last) out.put(value_separator);
      }
      out.append(line_end);
    }
  }
  write_table_end(out, format);
}

void mytype::write_relation(output_buffer& out) const {
  write_relation_as(out, name, attributes, columns);
}

mytype& mytype::clear() {
  columns.clear();
  attributes.clear();
  name.clear();
  command_text.clear();
  line.clear();
  return *this;
}

std::size_t mytype::comma(std::string_view text) const {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), ','));
}

}  // namespace natjoin
