#include "format/findings.h"

#include <algorithm>
#include <unordered_set>

#include "format/header_cut.h"
#include "format/line_reader.h"
#include "format/text_format.h"
#include "os/memory_ledger.h"

namespace natjoin {

namespace {

constexpr auto npos = std::string_view::npos;
// A quoted text longer than this is shown by its first bytes.
constexpr std::size_t quoted_bytes = 60;

// Parentheses that close one opened before them and leave none open, as in
// "varchar(10)" or "decimal(10)".
bool balanced(std::string_view text) {
  std::size_t open = 0;
  for (const char byte : text) {
    if (byte == name_end) {
      ++open;
    } else if (byte == header_end) {
      if (open == 0) return false;
      --open;
    }
  }
  return open == 0;
}

// The header as the reader read it, in the written form (write_header's):
// the name, "(", the items and ")".
template <typename item_vector>
std::string header_as_read(std::string_view name, const item_vector& items) {
  std::vector<const header_item*> kept;
  std::unordered_set<std::string_view> seen;
  // A name given twice keeps its last item's type text.
  for (auto item = items.rbegin(); item != items.rend(); ++item) {
    if (seen.insert(item->attribute).second) kept.push_back(&*item);
  }
  std::sort(kept.begin(), kept.end(), [](const header_item* left, const header_item* right) {
    return left->attribute < right->attribute;
  });
  std::string text(name);
  text += name_end;
  for (std::size_t place = 0; place < kept.size(); ++place) {
    if (place > 0) text += written_item_separator;
    text.append(kept[place]->attribute).append(1, item_blank).append(kept[place]->type);
  }
  if (!kept.empty()) text += header_end;
  return text;
}

// Appends the texts of [first, last) to `text`, separated by "; ", while
// the parts stay within listed_part_bytes (the first always), and "and N
// more" for the rest: a line of thousands of findings stays a few hundred
// bytes.
template <typename iterator, typename text_of>
void append_within(std::string& text, iterator first, iterator last, text_of&& of) {
  std::size_t bytes = 0;
  std::size_t left = static_cast<std::size_t>(last - first);
  for (; first != last; ++first) {
    const std::string& part = of(*first);
    if (bytes > 0 && bytes + part.size() > input_findings::listed_part_bytes) break;
    if (bytes > 0) text += "; ";
    text += part;
    bytes += part.size() + 2;
    --left;
  }
  if (left > 0) text += "; and " + std::to_string(left) + " more";
}

bool looks_like_header(std::string_view line) {
  const std::size_t open = line.find(name_end);
  return open != npos && open > 0 && !line.empty() && line.back() == header_end;
}

}  // namespace

std::string escaped_input(std::string_view text) {
  constexpr char hex[] = "0123456789abcdef";
  std::string shown = "'";
  for (const char byte : text.substr(0, quoted_bytes)) {
    const auto value = static_cast<unsigned char>(byte);
    if (byte == carriage_return) {
      shown += "\\r";
    } else if (value < 0x20 || value == 0x7f) {
      shown.append("\\x").append(1, hex[value >> 4]).append(1, hex[value & 0xf]);
    } else {
      shown += byte;
    }
  }
  if (text.size() > quoted_bytes) shown += "...";
  return shown + "'";
}

std::string* input_findings::add(std::uint64_t line) {
  if (!noting()) return nullptr;
  // The command line's finding is the only one noted out of order, once.
  if (line == 1) {
    if (!command_line_noted_) ++lines_;
    command_line_noted_ = true;
  } else if (line == header_line_) {
    if (!header_counted_) {
      ++lines_;
      if (header_stated_) --stated_only_lines_;
    }
    header_counted_ = true;
    last_line_ = std::max(last_line_, line);
  } else if (line != last_line_) {
    ++lines_;
    last_line_ = line;
  }
  if (!listing()) return nullptr;
  found_.push_back({line, {}});
  return &found_.back().text;
}

std::string* input_findings::add_error(std::uint64_t line) {
  if (!noting()) return nullptr;
  if (line != last_error_line_) ++error_lines_;
  last_error_line_ = line;
  return add(line);
}

void input_findings::state(std::uint64_t line, std::string text) {
  if (listing()) {
    *add(line) = std::move(text);
  } else if (stating()) {
    stated_.push_back(std::move(text));
    // A header's line (where a fold's findings are) is counted once, whichever
    // of its findings comes first.
    const bool header = line == header_line_;
    if (!(header && (header_counted_ || header_stated_))) ++stated_only_lines_;
    if (header) header_stated_ = true;
  }
}

std::vector<std::string> input_findings::listed() const {
  std::vector<const finding*> order;
  order.reserve(found_.size());
  for (const finding& each : found_) order.push_back(&each);
  std::stable_sort(order.begin(), order.end(), [](const finding* left, const finding* right) {
    return left->line < right->line;
  });
  std::vector<std::string> lines;
  for (std::size_t next = 0; next < order.size();) {
    std::size_t same = next + 1;
    while (same < order.size() && order[same]->line == order[next]->line) ++same;
    std::string text = std::to_string(order[next]->line) + ": ";
    append_within(text, order.begin() + static_cast<std::ptrdiff_t>(next),
                  order.begin() + static_cast<std::ptrdiff_t>(same),
                  [](const finding* each) -> const std::string& { return each->text; });
    lines.push_back(std::move(text));
    next = same;
  }
  return lines;
}

namespace {

// What is odd in a header, one bit per condition. Each condition is written
// once, here: the count (header_is_odd) and the listing (note_header) both
// ask odd_in_shape and odd_in_item.
enum header_oddity : unsigned {
  // Of the header as a whole.
  no_open = 1U << 0,
  not_closed = 1U << 1,
  // Of one item.
  untyped = 1U << 2,
  name_punctuation = 1U << 3,
  empty_name = 1U << 4,
  type_separator = 1U << 5,
  type_unbalanced = 1U << 6,
  comma_without_blank = 1U << 7,
};

// A header without "(" or not ending at its ")".
unsigned odd_in_shape(std::string_view header) {
  unsigned odd = 0;
  if (header.find(name_end) == npos) odd |= no_open;
  if (header.back() != header_end) odd |= not_closed;
  return odd;
}

// An item without a type, a name holding "(", ")" or "," or empty, a type
// holding "," or unbalanced parentheses, an item cut at a "," without its
// blank. An untyped item's name is told by its missing type alone, and a
// type holding "," by that alone.
unsigned odd_in_item(std::string_view header, const header_item& item) {
  unsigned odd = 0;
  if (!item.typed) {
    odd |= untyped;
  } else if (item.attribute.find_first_of("(),") != npos) {
    odd |= name_punctuation;
  }
  if (item.attribute.empty()) odd |= empty_name;
  if (item.type.find(item_separator) != npos) {
    odd |= type_separator;
  } else if (!balanced(item.type)) {
    odd |= type_unbalanced;
  }
  if (item.separator != npos && item.separator + 1 < header.size() &&
      header[item.separator + 1] != item_blank) {
    odd |= comma_without_blank;
  }
  return odd;
}

// Whether the header holds anything note_header would list, found without
// building a text: the items are cut again one at a time, and the first odd
// one ends the look.
bool header_is_odd(std::string_view header, bool named_twice) {
  if (named_twice || odd_in_shape(header) != 0) return true;
  header_items cut(header);
  header_item item;
  while (cut.next(item)) {
    if (odd_in_item(header, item) != 0) return true;
  }
  return false;
}

// Appends to `odd` the text of each odd_in_item condition of the item at
// `place`.
template <typename item_vector>
void list_item(std::string_view header, const item_vector& items, std::size_t place,
               std::vector<std::string>& odd) {
  const header_item& item = items[place];
  const unsigned in_item = odd_in_item(header, item);
  if ((in_item & untyped) != 0) {
    odd.push_back("no blank between a name and a type: the attribute " +
                  escaped_input(item.attribute) + " has the type " + escaped_input(item.type));
  }
  if ((in_item & name_punctuation) != 0) {
    odd.push_back("the attribute name " + escaped_input(item.attribute) + " holds '(', ')' or ','");
  }
  if ((in_item & empty_name) != 0) {
    odd.push_back("an attribute with the empty name, of the type " + escaped_input(item.type));
  }
  if ((in_item & type_separator) != 0) {
    odd.push_back("the type " + escaped_input(item.type) + " of " + escaped_input(item.attribute) +
                  " holds ','");
  }
  if ((in_item & type_unbalanced) != 0) {
    odd.push_back("the type " + escaped_input(item.type) + " of " + escaped_input(item.attribute) +
                  " holds unbalanced parentheses");
  }
  if ((in_item & comma_without_blank) != 0) {
    odd.push_back("',' without a blank after it: its next byte " +
                  escaped_input(header.substr(item.separator + 1, 1)) + " is skipped" +
                  (place + 1 < items.size() && !items[place + 1].attribute.empty()
                       ? ", so the next attribute is " + escaped_input(items[place + 1].attribute)
                       : std::string()));
  }
}

}  // namespace

void input_findings::note_header(std::uint64_t line, std::string_view header, std::string_view name,
                                 bool named_twice) {
  if (!noting()) return;
  if (name == result_name) {
    if (std::string* text = add(line)) {
      *text = "the relation is named " + escaped_input(name) +
              ", as is the join the output ends with: the output holds two relations of that name";
    }
  }
  if (header.empty()) return;  // noted as a relation without attributes
  if (!named_twice) order_.start(header);
  {
    // A header of no items is noted as a relation without attributes.
    header_items cut(header);
    header_item first;
    if (!cut.next(first)) return;
  }
  const bool is_odd = header_is_odd(header, named_twice);
  if (!is_odd) ++well_formed_headers_;
  if (!listing()) {
    if (is_odd) add(line);
    return;
  }
  // Listing: the items are kept for the texts, which quote them and the
  // header as read.
  std::vector<header_item, charged_allocator<header_item>> items;
  cut_header(header, items);
  std::vector<std::string> odd;
  const unsigned shape = odd_in_shape(header);
  if ((shape & no_open) != 0) {
    odd.push_back(
        "no '(' in the header: the whole line is the relation name and is cut into "
        "items too");
  }
  std::unordered_set<std::string_view> seen;
  for (std::size_t place = 0; place < items.size(); ++place) {
    list_item(header, items, place, odd);
    if (!seen.insert(items[place].attribute).second) {
      odd.push_back("the attribute " + escaped_input(items[place].attribute) +
                    " is named twice: it keeps its last type text");
    }
  }
  if ((shape & not_closed) != 0) {
    const std::size_t close = header.rfind(header_end);
    odd.push_back(close == npos ? std::string("the header does not end with ')'")
                                : "text after the last ')' is not read: " +
                                      escaped_input(header.substr(close + 1)));
  }
  if (odd.empty()) return;
  std::string* text = add(line);
  if (text == nullptr) return;
  append_within(*text, odd.begin(), odd.end(),
                [](const std::string& each) -> const std::string& { return each; });
  *text += "; the header is read as " + escaped_input(header_as_read(name, items));
}

namespace {

// Names as a finding lists them: each escaped as escaped_input does, without
// its quotes, separated by ", ", and "..." after them when they are the
// first of `count`.
template <typename name_vector>
std::string listed_names(const name_vector& names, std::size_t count) {
  std::string text;
  for (std::size_t at = 0; at < names.size(); ++at) {
    if (at > 0) text += written_item_separator;
    const std::string shown = escaped_input(names[at]);
    text.append(shown, 1, shown.size() - 2);
  }
  if (count > names.size()) text.append(written_item_separator).append("...");
  return text;
}

}  // namespace

void input_findings::note_rows_read() {
  if (order_.rows_in_header_order()) {
    if (std::string* text = add(header_line_)) {
      *text = "the rows seem to list their values in the header's order (" +
              listed_names(order_.header_order(), order_.width()) +
              "); they are read in name order (" +
              listed_names(order_.name_order(), order_.width()) + ")";
    }
  }
  order_.stop();
}

void input_findings::note_without_attributes(std::uint64_t line, std::string_view header,
                                             std::string_view name, std::uint64_t dropped) {
  std::string* text = add(line);
  if (text == nullptr) return;
  *text = header.empty() ? "an empty line where a header belongs: it is read as a relation "
                           "without a name or attributes"
                         : "no attribute in the header: it is read as the relation " +
                               escaped_input(header_as_read(name, std::vector<header_item>())) +
                               " without attributes";
  *text += ", which takes no part in the join";
  if (dropped > 0) {
    *text += ", and the " + std::to_string(dropped) +
             (dropped == 1 ? " line after it is dropped" : " lines after it are dropped") +
             " up to the next empty line";
  }
}

void input_findings::note_second_line(std::string_view line) {
  if (!noting() || !looks_like_header(line)) return;
  if (std::string* text = add(2)) {
    *text = "the second line looks like a header, but the second line is always skipped: " +
            escaped_input(line) + " is not read, and the next line is read as the first header";
  }
}

void input_findings::note_text_after(line_reader& in, std::size_t relations) {
  if (!noting()) return;  // what follows is never read
  std::string_view line;
  while (in.read(line)) {
    if (line.empty()) continue;
    if (std::string* text = add(in.lines_read())) {
      *text = "text after " +
              (relations == 1 ? std::string("the one relation")
                              : "the last of the " + std::to_string(relations) + " relations") +
              " the command line announces is not read: " + escaped_input(line);
    }
    return;
  }
}

}  // namespace natjoin
