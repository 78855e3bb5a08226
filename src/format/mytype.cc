#include "format/mytype.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "common/memory_ledger.h"
#include "common/progress.h"
#include "spill/spill.h"
#include "format/text_format.h"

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

// The first "," in `row`, or npos, looked for a word at a time: `row` lies in
// a padded input, so a word may reach past its end (into the next line or the
// padding), and what is found there is not counted. Values are short, and a
// call to memchr for each would cost more than the search.
std::size_t find_comma(std::string_view row) {
  if constexpr (std::endian::native == std::endian::little) {
    for (std::size_t at = 0; at < row.size(); at += sizeof(std::uint64_t)) {
      std::uint64_t word;
      std::memcpy(&word, row.data() + at, sizeof word);
      const std::uint64_t found = bytes_equal_to(word, value_separator);
      if (found == 0) continue;
      const std::size_t comma = at + static_cast<std::size_t>(std::countr_zero(found) / 8);
      return comma < row.size() ? comma : npos;
    }
    return npos;
  } else {
    return row.find(value_separator);
  }
}

}  // namespace

void mytype::read_command(line_reader& in) {
  std::string_view text;
  if (in.read(text)) command_text.assign(text);
}

mytype& mytype::read_line(line_reader& in) {
  std::string_view text;
  if (in.read(text)) line.assign(text);
  return *this;
}

void mytype::read_relation(line_reader& in, row_spill* spill) { read_relation(in, nullptr, spill); }

void mytype::read_and_write_relation(line_reader& in, output_buffer& out, row_spill* spill) {
  if (!columns.empty() || !attributes.empty() || !read_relation(in, &out, spill)) {
    read_relation(in, nullptr, spill);
    write_relation(out);
  }
}

std::uint64_t mytype::memory_bytes() const {
  std::uint64_t bytes = 0;
  for (const auto& [attribute, column] : columns) bytes += column.memory_bytes();
  return bytes;
}

bool mytype::read_relation(line_reader& in, output_buffer* echo, row_spill* spill) {
  std::string_view header;
  if (!in.read(header)) return false;

  const std::size_t open = header.find(name_end);
  name.assign(open == npos ? header : header.substr(0, open));
  std::string_view rest = open == npos ? header : header.substr(open + 1);
  run_progress::shared().relation_name(name);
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
  in.read(row);
  if (order.empty()) {
    // No column takes the values: the rows are skipped up to the empty line
    // that ends the relation, or to the end of the input.
    while (!row.empty() && in.read(row)) {
    }
  } else {
    if (spill != nullptr && spill->spill_at_once()) spill->start(*this);
    bool spilling = spill != nullptr && spill->started();
    // The columns' size, as the memory ledger has them charged (their
    // arrays and their values kept whole), is looked at every few thousand
    // values, however wide the rows.
    const std::uint64_t charged_before = memory_ledger::shared().used();
    constexpr std::uint64_t values_between_checks = 16384;
    std::uint64_t values_read = 0;
    std::uint64_t next_check = values_between_checks;
    while (!row.empty()) {
      // Values followed by a "," or by the line feed that ends their line
      // are kept as 4-byte offsets: their end is found again by the rule
      // that cut them.
      const bool line_fed = in.line_feed_follows();
      // The row's written form is the text its values were cut from, with a
      // "," for each missing value.
      const char* const written_start = row.data();
      const char* written_end = row.data();
      std::size_t missing = 0;
      bool line_used_up = false;
      for (std::size_t place = 0; place < order.size(); ++place) {
        const std::size_t comma = in.padded() ? find_comma(row) : row.find(value_separator);
        const std::string_view value = comma == npos ? row : row.substr(0, comma);
        // A missing value is the empty text at the line's end.
        row.remove_prefix(comma == npos ? row.size() : comma + 1);
        const bool cut = in.padded() && (line_fed || comma != npos);
        if (spilling) {
          if (cut) {
            spill->add_cut(place, value);
          } else {
            spill->add(place, value);
          }
        } else if (cut) {
          order[place]->push_back_cut(value);
        } else {
          order[place]->push_back(value);
        }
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
      if (spilling) spill->end_row();
      values_read += order.size();
      if (values_read >= next_check) {
        next_check = values_read + values_between_checks;
        run_progress::shared().input_read(in.position());
        if (!spilling && spill != nullptr &&
            spill->too_large(std::max(memory_ledger::shared().used(), charged_before) - charged_before)) {
          // The relation outgrew its share of memory: the rows read so far
          // and every later one go to disk.
          spill->start(*this);
          spilling = true;
        }
      }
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
