#include "format/csv_reader.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "format/text_column.h"
#include "format/text_format.h"
#include "os/files.h"
#include "os/large_allocator.h"

namespace natjoin {

namespace {

// The bytes of values that are not in the input as they are (a field with
// `""` or bytes after its closing quote): blocks that never move, so that
// views into them stay valid for as long as the blocks live.
class byte_blocks {
 public:
  char* take(std::size_t bytes) {
    if (blocks_.empty() || blocks_.back().size() - used_ < bytes) {
      blocks_.emplace_back();
      blocks_.back().resize(std::max(bytes, block_bytes));
      used_ = 0;
    }
    char* const at = blocks_.back().data() + used_;
    used_ += bytes;
    return at;
  }

 private:
  static constexpr std::size_t block_bytes = std::size_t{64} << 10;
  std::vector<std::vector<char, large_allocator<char>>> blocks_;
  std::size_t used_ = 0;
};

// What every column of a relation read keeps alive: the input and the
// relation's own bytes.
struct csv_storage {
  std::shared_ptr<const void> input;
  byte_blocks own;
};

struct csv_field {
  std::string_view value;
  // Unquoted and ended by a delimiter or a line feed: with "," as the
  // delimiter, the cutting rule finds the value again from its start.
  bool cut = false;
};

enum class record_read { none, read, unclosed };

// Cuts the input into records, one at a time, and says what goes wrong.
class csv_scanner {
 public:
  csv_scanner(const input_bytes& input, const csv_source& source, input_findings& findings,
              byte_blocks& own)
      : data_(input.view().data()),
        size_(input.view().size()),
        delimiter_(source.delimiter),
        path_(source.path),
        findings_(findings),
        own_(own) {
    if (input.view().starts_with(utf8_byte_order_mark)) at_ = utf8_byte_order_mark.size();
  }

  // Reads the next record that is not an empty line into `fields`.
  record_read next(std::vector<csv_field>& fields);
  // The line where the record last read starts.
  std::uint64_t record_line() const { return record_line_; }
  // The most records that can follow, for `fields` fields each: one per line
  // feed left and one after the last, each at least `fields` bytes long.
  std::size_t records_at_most(std::size_t fields) const {
    const std::size_t line_feeds =
        static_cast<std::size_t>(std::count(data_ + at_, data_ + size_, line_feed));
    return std::min(line_feeds, (size_ - at_) / std::max<std::size_t>(fields, 1)) + 1;
  }

  // An error on `line` (0: no line): thrown, or listed when findings are.
  void fail(std::uint64_t line, const std::string& what) const;

 private:
  bool skip_empty_line();
  std::size_t field_end(std::size_t from) const;
  std::size_t end_less_carriage_return(std::size_t start, std::size_t end) const;
  void read_unquoted(std::vector<csv_field>& fields);
  bool read_quoted(std::vector<csv_field>& fields);
  std::string_view own_copy(std::string_view inner, std::string_view after);

  const char* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t record_line_ = 0;
  char delimiter_;
  std::string_view path_;
  input_findings& findings_;
  byte_blocks& own_;
};

void csv_scanner::fail(std::uint64_t line, const std::string& what) const {
  if (findings_.listing()) {
    *findings_.add(std::max<std::uint64_t>(line, 1)) = what;
    return;
  }
  std::string message(path_);
  if (line != 0) message += ":" + std::to_string(line);
  throw csv_error(message + ": " + what);
}

bool csv_scanner::skip_empty_line() {
  if (data_[at_] == line_feed) {
    ++at_;
    ++line_;
    return true;
  }
  if (data_[at_] != carriage_return) return false;
  if (at_ + 1 == size_) {
    ++at_;
    return true;
  }
  if (data_[at_ + 1] != line_feed) return false;
  at_ += 2;
  ++line_;
  return true;
}

// The first delimiter or line feed at or after `from`, or the end: eight
// bytes at a time while eight are left.
std::size_t csv_scanner::field_end(std::size_t from) const {
  if constexpr (std::endian::native == std::endian::little) {
    for (; from + sizeof(std::uint64_t) <= size_; from += sizeof(std::uint64_t)) {
      std::uint64_t word;
      std::memcpy(&word, data_ + from, sizeof word);
      const std::uint64_t found =
          bytes_equal_to(word, delimiter_) | bytes_equal_to(word, line_feed);
      if (found != 0) return from + static_cast<std::size_t>(std::countr_zero(found) / 8);
    }
  }
  while (from < size_ && data_[from] != delimiter_ && data_[from] != line_feed) ++from;
  return from;
}

// A field's unquoted bytes from `start` to `end` lose a carriage return that
// ends the record: before its line feed, or as the input's last byte.
std::size_t csv_scanner::end_less_carriage_return(std::size_t start, std::size_t end) const {
  const bool record_ends = end == size_ || data_[end] == line_feed;
  return record_ends && end > start && data_[end - 1] == carriage_return ? end - 1 : end;
}

void csv_scanner::read_unquoted(std::vector<csv_field>& fields) {
  const std::size_t start = at_;
  at_ = field_end(start);
  const std::size_t end = end_less_carriage_return(start, at_);
  fields.push_back({std::string_view(data_ + start, end - start), at_ < size_});
}

// At a `"` that opens a field. False when it is never closed: the field then
// takes the rest of the input.
bool csv_scanner::read_quoted(std::vector<csv_field>& fields) {
  const std::size_t open = at_;
  std::size_t from = open + 1;
  bool doubled = false;
  std::size_t close = 0;
  for (;;) {
    const void* found = std::memchr(data_ + from, csv_quote, size_ - from);
    if (found == nullptr) {
      at_ = size_;
      return false;
    }
    close = static_cast<std::size_t>(static_cast<const char*>(found) - data_);
    if (close + 1 == size_ || data_[close + 1] != csv_quote) break;
    doubled = true;
    from = close + 2;
  }
  line_ += static_cast<std::uint64_t>(std::count(data_ + open + 1, data_ + close, line_feed));
  const std::size_t rest = close + 1;
  at_ = field_end(rest);
  const std::size_t end = end_less_carriage_return(rest, at_);
  const std::string_view inner(data_ + open + 1, close - open - 1);
  const std::string_view after(data_ + rest, end - rest);
  if (!doubled && after.empty()) {
    fields.push_back({inner});
    return true;
  }
  fields.push_back({own_copy(inner, after)});
  if (!after.empty()) {
    // Python's csv module keeps such bytes; a writer that meant them as part
    // of the value would have quoted them.
    if (std::string* text = findings_.add(record_line_)) {
      *text = "bytes after the closing quote of a field are kept after its quoted part: " +
              escaped_input(std::string_view(data_ + open, end - open)) + " is read as " +
              escaped_input(fields.back().value);
    }
  }
  return true;
}

// `inner` with each `""` made one `"`, then `after`, in bytes of the
// relation's own.
std::string_view csv_scanner::own_copy(std::string_view inner, std::string_view after) {
  char* const start = own_.take(inner.size() + after.size());
  char* to = start;
  while (!inner.empty()) {
    const std::size_t quote = inner.find(csv_quote);
    // Every `"` inside a closed quoted field is the first of a pair.
    const std::size_t kept = quote == std::string_view::npos ? inner.size() : quote + 1;
    std::memcpy(to, inner.data(), kept);
    to += kept;
    inner.remove_prefix(std::min(inner.size(), kept + 1));
  }
  if (!after.empty()) std::memcpy(to, after.data(), after.size());
  to += after.size();
  return std::string_view(start, static_cast<std::size_t>(to - start));
}

record_read csv_scanner::next(std::vector<csv_field>& fields) {
  fields.clear();
  while (at_ < size_ && skip_empty_line()) {
  }
  if (at_ == size_) return record_read::none;
  record_line_ = line_;
  for (;;) {
    if (at_ < size_ && data_[at_] == csv_quote) {
      if (!read_quoted(fields)) return record_read::unclosed;
    } else {
      read_unquoted(fields);
    }
    if (at_ == size_) return record_read::read;
    if (data_[at_++] == line_feed) {
      ++line_;
      return record_read::read;
    }
  }
}

std::string fields_text(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " field" : " fields");
}

// Reads the header into the record's maps and gives each field's column,
// null for a name given before.
std::vector<text_column*> read_header(csv_scanner& scan, const std::vector<csv_field>& fields,
                                      const std::shared_ptr<const void>& storage,
                                      csv_relation& relation) {
  std::vector<text_column*> places;
  places.reserve(fields.size());
  for (const csv_field& field : fields) {
    const std::string_view name = field.value;
    if (!relation.record.attributes.emplace(name, std::string_view()).second) {
      scan.fail(scan.record_line(),
                "the name " + escaped_input(name) + " is given twice in the header");
      places.push_back(nullptr);
      continue;
    }
    places.push_back(&relation.record.columns.emplace(name, text_column(storage)).first->second);
    relation.header.push_back(name);
  }
  return places;
}

}  // namespace

std::string csv_relation_name(std::string_view path) {
  if (path == standard_stream_path) return "stdin";
#ifdef _WIN32
  constexpr std::string_view directory_separators = "/\\";
#else
  constexpr std::string_view directory_separators = "/";
#endif
  const std::size_t slash = path.find_last_of(directory_separators);
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  // Leading dots are part of the name, as in ".hidden".
  const std::size_t first_other = base.find_first_not_of('.');
  if (dot != std::string_view::npos && first_other != std::string_view::npos && first_other < dot) {
    base = base.substr(0, dot);
  }
  return std::string(base);
}

csv_relation read_csv(const input_bytes& input, const csv_source& source,
                      input_findings& findings) {
  auto storage = std::make_shared<csv_storage>();
  storage->input = input.storage();
  csv_relation relation;
  relation.record.name = std::string(source.relation_name);
  csv_scanner scan(input, source, findings, storage->own);
  std::vector<csv_field> fields;
  const record_read first = scan.next(fields);
  if (first == record_read::none) {
    const bool empty =
        input.view().size() ==
        (input.view().starts_with(utf8_byte_order_mark) ? utf8_byte_order_mark.size() : 0);
    scan.fail(0, empty ? "the file is empty: it has no header"
                       : "the file holds only empty lines: it has no header");
    return relation;
  }
  if (first == record_read::unclosed) {
    scan.fail(scan.record_line(), "a quoted field in the header is never closed");
    return relation;
  }
  const std::vector<text_column*> places = read_header(scan, fields, storage, relation);
  // Each column's array is made once, at the size the rows can take at most
  // (exact unless quoted fields hold line feeds), rather than doubled as it
  // grows: up to half as much memory, and no copies.
  const std::size_t rows_at_most = scan.records_at_most(places.size());
  for (text_column* const column : places) {
    if (column != nullptr) column->reserve(rows_at_most);
  }
  // Kept by its start only where the cutting rule finds the value again:
  // "," ends it, and the padding lets the rule read a word at a time.
  static_assert(csv_delimiter == value_separator);
  const bool cutting = source.delimiter == value_separator && input.padded();
  for (;;) {
    const record_read read = scan.next(fields);
    if (read == record_read::none) break;
    if (read == record_read::unclosed) {
      scan.fail(scan.record_line(), "a quoted field is never closed");
      break;
    }
    if (fields.size() != places.size()) {
      scan.fail(scan.record_line(), fields_text(fields.size()) + " where the header has " +
                                        std::to_string(places.size()));
      continue;
    }
    for (std::size_t place = 0; place < places.size(); ++place) {
      text_column* const column = places[place];
      if (column == nullptr) continue;
      if (cutting && fields[place].cut) {
        column->push_back_cut(fields[place].value);
      } else {
        column->push_back(fields[place].value);
      }
    }
  }
  return relation;
}

csv_relation read_csv(const input_bytes& input, const csv_source& source) {
  input_findings none(findings_kept::none);
  return read_csv(input, source, none);
}

}  // namespace natjoin
