// The cutting of a header line into its relation name and its items: the
// one rule that the reader and the findings about headers share (the rules
// in prose are in docs/format.md, "Header lines").
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace natjoin {

// One item of a header, views into the header line.
struct header_item {
  std::string_view attribute;
  std::string_view type;
  // A blank ended the attribute name within the item, before any ",".
  bool typed = false;
  // The position in the header of the "," that ended the item, or npos for
  // the last item.
  std::size_t separator = std::string_view::npos;
};

// Cuts a header into its relation name and its items, one item at a time,
// so that a header of any number of items is cut in time linear in its
// length and in constant memory.
class header_items {
 public:
  explicit header_items(std::string_view header);

  // The relation name (a view into the header).
  std::string_view name() const { return name_; }
  std::string_view header() const { return header_; }
  // Cuts the next item into `item` and returns true; once the items are all
  // cut, returns false.
  bool next(header_item& item);

 private:
  // The position of the next `wanted` at or after `from`, relative to
  // `from`. The rest only ever loses its front, so each search goes on from
  // where the last one stopped.
  std::size_t next_of(char wanted, std::size_t& found, std::size_t from);

  static constexpr std::size_t unknown = std::string_view::npos - 1;
  std::string_view header_;
  std::string_view name_;
  std::string_view rest_;
  std::size_t blank_ = unknown;
  std::size_t comma_ = unknown;
};

// Cuts `header` into its items, appended to `items` in the header's order,
// and returns the relation name (a view into `header`).
template <typename item_vector>
std::string_view cut_header(std::string_view header, item_vector& items) {
  header_items cut(header);
  header_item item;
  while (cut.next(item)) items.push_back(item);
  return cut.name();
}

}  // namespace natjoin
