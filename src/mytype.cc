#include "mytype.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "ordered_output.h"
#include "text_format.h"

namespace natjoin {

namespace {

constexpr auto npos = std::string_view::npos;

// Finds the next blank and the next "," of a header's rest. The rest only
// ever loses its front, so each search goes on from where the last one
// stopped: cutting a header of any number of items takes time linear in its
// length.
class header_cursor {
 public:
  explicit header_cursor(std::string_view header) : header_(header) {}

  // The position of the next `wanted` at or after `from`, relative to `from`.
  std::size_t next_blank(std::size_t from) { return next(item_blank, blank_, from); }
  std::size_t next_comma(std::size_t from) { return next(item_separator, comma_, from); }

 private:
  std::size_t next(char wanted, std::size_t& found, std::size_t from) {
    if (found != npos && (found == unknown || found < from)) found = header_.find(wanted, from);
    return found == npos ? npos : found - from;
  }

  static constexpr std::size_t unknown = npos - 1;
  std::string_view header_;
  std::size_t blank_ = unknown;
  std::size_t comma_ = unknown;
};

// One item of a header: an attribute name and its type text, views into the
// header line.
struct header_item {
  std::string_view attribute;
  std::string_view type;
};

// Cuts the first item of `rest` (which starts at `position` in the header)
// and returns what is left of the header after it.
std::string_view cut_header_item(std::string_view rest, std::size_t position,
                                 header_cursor& cursor, header_item& item) {
  const std::size_t blank = cursor.next_blank(position);
  const std::size_t comma = cursor.next_comma(position);

  item.attribute = blank == npos ? rest : rest.substr(0, blank);
  const std::size_t type_start = blank == npos ? 0 : blank + 1;
  // Only the last item, the one without a ",", ends at the last ")".
  std::size_t type_end = comma != npos ? comma : rest.rfind(header_end);
  if (type_end == npos || type_end < type_start) type_end = rest.size();
  item.type = rest.substr(type_start, type_end - type_start);

  // The last item: nothing after it counts, whether or not a ")" closes it, so
  // a header that is cut short or has text after its ")" still ends here.
  if (comma == npos) return {};
  // The comma and the character after it (the blank of ", ") are skipped; a
  // header that ends in "," or ", " ends with the items before it.
  if (comma + item_separator_width >= rest.size()) return {};
  return rest.substr(comma + item_separator_width);
}

// Enters the items of a header into `record`. A name given more than once
// takes the type text of its last item; only that item's text is copied, so
// a header repeating one name in items whose type texts run to the end of
// the line costs time linear in its length, not in the sum of those texts.
void enter_header_items(mytype& record, const std::vector<header_item>& items,
                        const std::shared_ptr<const void>& storage) {
  std::unordered_set<std::string_view> entered;
  for (auto item = items.rbegin(); item != items.rend(); ++item) {
    if (!entered.insert(item->attribute).second) continue;
    auto column = record.columns.find(item->attribute);
    if (column == record.columns.end()) {
      record.columns.emplace(std::string(item->attribute), text_column(storage));
    } else {
      column->second.share_storage(storage);
    }
    record.attributes.insert_or_assign(std::string(item->attribute), std::string(item->type));
  }
}

// Cuts one row line into its values, the k-th going to column k by
// store(k, value, comma_follows), and writes the row's written form to `echo`
// when that is not null: the text its values were cut from, with a "," for
// each missing value. `row` is left holding the values past the last column.
template <typename buffer_type, typename store_function>
void cut_row(std::string_view& row, std::size_t columns, buffer_type* echo, store_function&& store) {
  const char* const written_start = row.data();
  const char* written_end = row.data();
  std::size_t missing = 0;
  bool line_used_up = false;
  for (std::size_t column = 0; column < columns; ++column) {
    const std::size_t comma = row.find(value_separator);
    const std::string_view value = comma == npos ? row : row.substr(0, comma);
    // A missing value is the empty text at the line's end.
    row.remove_prefix(comma == npos ? row.size() : comma + 1);
    store(column, value, comma != npos);
    if (line_used_up) {
      ++missing;
    } else {
      written_end = value.data() + value.size();
    }
    line_used_up = line_used_up || comma == npos;
  }
  if (echo != nullptr) {
    echo->append(
        std::string_view(written_start, static_cast<std::size_t>(written_end - written_start)));
    for (; missing > 0; --missing) echo->put(value_separator);
    echo->append(line_end);
  }
}

// Where the rows of a relation end: the bytes of `rest` up to and including
// the line feed of the last row line, and the length of the empty line after
// them (one byte, or two for a carriage return and a line feed). Zero rows
// when there is no row line or no such empty line before the input's end.
struct row_span {
  std::size_t rows_bytes = 0;
  std::size_t empty_line_bytes = 0;
};
row_span find_rows(std::string_view rest) {
  const char* const begin = rest.data();
  const char* const stop = begin + rest.size();
  const auto empty_line_at = [&](const char* line) -> std::size_t {
    if (line < stop && *line == line_feed) return 1;
    if (line + 1 < stop && line[0] == carriage_return && line[1] == line_feed) return 2;
    return 0;
  };
  if (rest.empty() || empty_line_at(begin) != 0) return {};
  for (const char* line = begin;;) {
    const void* feed = std::memchr(line, line_feed, static_cast<std::size_t>(stop - line));
    if (feed == nullptr) return {};
    line = static_cast<const char*>(feed) + 1;
    if (const std::size_t empty = empty_line_at(line); empty != 0) {
      return {static_cast<std::size_t>(line - begin), empty};
    }
  }
}

}  // namespace

// Cuts the rows of a relation on every thread. Applies to rows that an empty
// line ends before the end of a padded input, of at least the grain's bytes,
// on more than one thread; otherwise reads nothing and returns false. The
// rows are cut in chunks of whole lines, each chunk's rows placed by the
// count of lines before it, and echoed in chunk order: the record and the
// echo are those of reading them one by one.
bool mytype::cut_rows_in_parallel(line_reader& in, const std::vector<text_column*>& order,
                                  output_buffer* echo, workers& threads) {
  if (!in.padded() || threads.size() == 1) return false;
  for (const text_column* column : order) {
    if (!column->empty()) return false;
  }
  const std::string_view rest = in.rest();
  const row_span span = find_rows(rest);
  const std::size_t cut_bytes = threads.grain().cut_bytes;
  if (span.rows_bytes == 0 || span.rows_bytes < cut_bytes) return false;
  const std::string_view rows = rest.substr(0, span.rows_bytes);

  // Chunks of whole lines, several per thread.
  const std::size_t chunk_bytes =
      std::max(cut_bytes, rows.size() / (threads.size() * pieces_per_thread * 4));
  std::vector<std::size_t> chunk_start{0};
  while (chunk_start.back() + chunk_bytes < rows.size()) {
    const std::size_t feed = rows.find(line_feed, chunk_start.back() + chunk_bytes);
    if (feed == npos || feed + 1 >= rows.size()) break;
    chunk_start.push_back(feed + 1);
  }
  const std::size_t chunks = chunk_start.size();
  chunk_start.push_back(rows.size());
  const auto chunk = [&](std::size_t number) {
    return rows.substr(chunk_start[number], chunk_start[number + 1] - chunk_start[number]);
  };

  // The first row of each chunk: every line of the span is one row.
  std::vector<std::size_t> first_row(chunks + 1, 0);
  threads.run(chunks, [&](std::size_t number) {
    const std::string_view text = chunk(number);
    first_row[number + 1] = static_cast<std::size_t>(std::count(text.begin(), text.end(), line_feed));
  });
  for (std::size_t number = 0; number < chunks; ++number) first_row[number + 1] += first_row[number];
  for (text_column* column : order) column->start_cut(rows.data(), first_row[chunks]);

  // Values kept whole, per chunk and column, handed over in row order.
  std::vector<text_column::whole_values> whole(chunks * order.size());
  const auto cut_chunk = [&](std::size_t number, growing_buffer* chunk_echo) {
    std::string_view text = chunk(number);
    text_column::whole_values* const chunk_whole = whole.data() + number * order.size();
    for (std::size_t row = first_row[number]; !text.empty(); ++row) {
      const std::size_t feed = text.find(line_feed);
      std::string_view line = text.substr(0, feed);
      text.remove_prefix(feed + 1);
      if (!line.empty() && line.back() == carriage_return) line.remove_suffix(1);
      cut_row(line, order.size(), chunk_echo,
              [&](std::size_t column, std::string_view value, bool) {
                order[column]->set_cut(row, value, chunk_whole[column]);
              });
    }
  };
  if (echo != nullptr) {
    ordered_writer writer(threads, *echo);
    writer.write(chunks, [&](std::uint64_t number, growing_buffer& buffer) {
      cut_chunk(static_cast<std::size_t>(number), &buffer);
    });
    writer.finish();
  } else {
    threads.run(chunks, [&](std::size_t number) { cut_chunk(number, nullptr); });
  }
  for (std::size_t column = 0; column < order.size(); ++column) {
    for (std::size_t number = 0; number < chunks; ++number) {
      order[column]->finish_gather(whole[number * order.size() + column]);
    }
  }
  in.skip(span.rows_bytes + span.empty_line_bytes);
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
  workers one;
  read_relation(in, nullptr, one);
}

void mytype::read_relation(line_reader& in, workers& threads) {
  read_relation(in, nullptr, threads);
}

void mytype::read_and_write_relation(line_reader& in, output_buffer& out) {
  workers one;
  read_and_write_relation(in, out, one);
}

void mytype::read_and_write_relation(line_reader& in, output_buffer& out, workers& threads) {
  if (!columns.empty() || !attributes.empty() || !read_relation(in, &out, threads)) {
    read_relation(in, threads);
    write_relation(out);
  }
}

bool mytype::read_relation(line_reader& in, output_buffer* echo, workers& threads) {
  std::string_view header;
  if (!in.read(header)) return false;

  const std::size_t open = header.find(name_end);
  name.assign(open == npos ? header : header.substr(0, open));
  std::string_view rest = open == npos ? header : header.substr(open + 1);
  header_cursor cursor(header);
  std::vector<header_item> items;
  while (!rest.empty()) {
    const auto position = static_cast<std::size_t>(rest.data() - header.data());
    rest = cut_header_item(rest, position, cursor, items.emplace_back());
  }
  enter_header_items(*this, items, in.storage());

  // Resolve the columns once: row values go to them in name order.
  std::vector<text_column*> order;
  order.reserve(columns.size());
  for (auto& [attribute, column] : columns) order.push_back(&column);
  if (echo != nullptr) write_header(*echo, name, attributes);

  std::string_view row;
  if (!order.empty() && cut_rows_in_parallel(in, order, echo, threads)) {
    // Every row is read, and the empty line that ends them.
  } else if (in.read(row); order.empty()) {
    // No column takes the values: the rows are skipped up to the empty line
    // that ends the relation, or to the end of the input.
    while (!row.empty() && in.read(row)) {
    }
  } else {
    while (!row.empty()) {
      // Values followed by a "," or by the line feed that ends their line
      // are kept as 4-byte offsets: their end is found again by the rule
      // that cut them.
      const bool line_fed = in.line_feed_follows();
      cut_row(row, order.size(), echo,
              [&](std::size_t column, std::string_view value, bool comma_follows) {
                if (in.padded() && (line_fed || comma_follows)) {
                  order[column]->push_back_cut(value);
                } else {
                  order[column]->push_back(value);
                }
              });
      // At the end of the input nothing replaces the rest of the row: the
      // values past the last attribute then make further rows.
      in.read(row);
    }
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

void write_relation_as(output_buffer& out, std::string_view name, const attribute_map& attributes,
                       const column_map& columns) {
  write_header(out, name, attributes);
  if (!columns.empty()) {
    std::vector<const text_column*> order;
    order.reserve(columns.size());
    for (const auto& [attribute, column] : columns) order.push_back(&column);
    const std::size_t rows = order.front()->size();
    const text_column* const last = order.back();
    for (std::size_t row = 0; row < rows; ++row) {
      for (const text_column* column : order) {
        out.append(column->value_or_empty(row));
        if (column != last) out.put(value_separator);
      }
      out.append(line_end);
    }
  }
  out.append(line_end);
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
