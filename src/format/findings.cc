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
    if (!header_counted_) ++lines_;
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

std::vector<std::string> input_findings::listed() const {
  std::vector<const finding*> order;
  order.reserve(found_.size());
  for (const finding& each : found_) order.push_back(&each);
  std::stable_sort(order.begin(), order.end(), [](const finding* left, const finding* right) {
    return left->line < right->line;
  });
  std::vector<std::string> lines;
  for (std::size_t next = 0; next < order.size();) {
    std::string text = std::to_string(order[next]->line) + ": " + order[next]->text;
    std::size_t same = next + 1;
    for (; same < order.size() && order[same]->line == order[next]->line; ++same) {
      text += "; " + order[same]->text;
    }
    lines.push_back(std::move(text));
    next = same;
  }
  return lines;
}

namespace {

// Whether the header holds anything note_header would list, found without
// building a text: the items are cut again one at a time, and the first odd
// one ends the look.
bool header_is_odd(std::string_view header, bool named_twice) {
  if (named_twice || header.find(name_end) == npos || header.back() != header_end) return true;
  header_items cut(header);
  header_item item;
  while (cut.next(item)) {
    if (!item.typed || item.attribute.find_first_of("(),") != npos || item.attribute.empty() ||
        item.type.find(item_separator) != npos || !balanced(item.type)) {
      return true;
    }
    if (item.separator != npos && item.separator + 1 < header.size() &&
        header[item.separator + 1] != item_blank) {
      return true;
    }
  }
  return false;
}

}  // namespace

void input_findings::note_header(std::uint64_t line, std::string_view header, std::string_view name,
                                 bool named_twice) {
  if (!noting() || header.empty()) return;  // empty: noted as a relation without attributes
  {
    // A header of no items is noted as a relation without attributes.
    header_items cut(header);
    header_item first;
    if (!cut.next(first)) return;
  }
  if (!listing()) {
    if (header_is_odd(header, named_twice)) add(line);
    return;
  }
  // Listing: the items are kept for the texts, which quote them and the
  // header as read.
  std::vector<header_item, charged_allocator<header_item>> items;
  cut_header(header, items);
  std::vector<std::string> odd;
  if (header.find(name_end) == npos) {
    odd.push_back(
        "no '(' in the header: the whole line is the relation name and is cut into "
        "items too");
  }
  std::unordered_set<std::string_view> seen;
  for (std::size_t place = 0; place < items.size(); ++place) {
    const header_item& item = items[place];
    if (!item.typed) {
      odd.push_back("no blank between a name and a type: the attribute " +
                    escaped_input(item.attribute) + " has the type " + escaped_input(item.type));
    } else if (item.attribute.find_first_of("(),") != npos) {
      odd.push_back("the attribute name " + escaped_input(item.attribute) +
                    " holds '(', ')' or ','");
    }
    if (item.attribute.empty()) {
      odd.push_back("an attribute with the empty name, of the type " + escaped_input(item.type));
    }
    if (item.type.find(item_separator) != npos) {
      odd.push_back("the type " + escaped_input(item.type) + " of " +
                    escaped_input(item.attribute) + " holds ','");
    } else if (!balanced(item.type)) {
      odd.push_back("the type " + escaped_input(item.type) + " of " +
                    escaped_input(item.attribute) + " holds unbalanced parentheses");
    }
    if (item.separator != npos && item.separator + 1 < header.size() &&
        header[item.separator + 1] != item_blank) {
      odd.push_back("',' without a blank after it: its next byte " +
                    escaped_input(header.substr(item.separator + 1, 1)) + " is skipped" +
                    (place + 1 < items.size() && !items[place + 1].attribute.empty()
                         ? ", so the next attribute is " + escaped_input(items[place + 1].attribute)
                         : std::string()));
    }
    if (!seen.insert(item.attribute).second) {
      odd.push_back("the attribute " + escaped_input(item.attribute) +
                    " is named twice: it keeps its last type text");
    }
  }
  if (header.back() != header_end) {
    const std::size_t close = header.rfind(header_end);
    odd.push_back(close == npos ? std::string("the header does not end with ')'")
                                : "text after the last ')' is not read: " +
                                      escaped_input(header.substr(close + 1)));
  }
  if (odd.empty()) return;
  std::string* text = add(line);
  if (text == nullptr) return;
  for (const std::string& each : odd) *text += each + "; ";
  *text += "the header is read as " + escaped_input(header_as_read(name, items));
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
