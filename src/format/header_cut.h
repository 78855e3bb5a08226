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

// Cuts `header` into its items, appended to `items` in the header's order,
// and returns the relation name (a view into `header`).
std::string_view cut_header(std::string_view header, std::vector<header_item>& items);

}  // namespace natjoin
