#include "format/csv_reader.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/progress.h"
#include "common/workers.h"
#include "format/csv_look.h"
#include "format/input_start.h"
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
  // The directory under which a long value's bytes go into a file of their
  // own (map_made_bytes), or null: every value in memory.
  const std::string* temp_parent = nullptr;

  // `bytes` bytes that make(write) writes in pieces, in order: a long value's
  // in a mapped temporary file when temp_parent is given (when that cannot
  // be made, in memory), any other's in a block.
  template <typename make_function>
  std::string_view made(std::size_t bytes, make_function&& make) {
    if (temp_parent != nullptr && bytes >= long_value_bytes) {
      std::string_view mapped;
      if (std::shared_ptr<const void> owner = map_made_bytes(*temp_parent, make, mapped)) {
        mapped_.push_back(std::move(owner));
        return mapped;
      }
    }
    char* const start = take(bytes);
    char* to = start;
    make([&to](std::string_view piece) {
      std::memcpy(to, piece.data(), piece.size());
      to += piece.size();
    });
    return std::string_view(start, static_cast<std::size_t>(to - start));
  }

 private:
  // A value this long is made aside rather than held in memory: it would
  // take a block of its own.
  static constexpr std::size_t long_value_bytes = std::size_t{64} << 10;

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

  static constexpr std::size_t block_bytes = std::size_t{64} << 10;
  std::vector<std::vector<char, large_allocator<char>>> blocks_;
  std::size_t used_ = 0;
  std::vector<std::shared_ptr<const void>> mapped_;
};

// What every column of a relation read keeps alive: the input and the
// relation's own bytes.
struct csv_storage {
  std::shared_ptr<const void> input;
  // One per stretch of the records cut on a thread of its own.
  std::vector<byte_blocks> own;
};

struct csv_field {
  std::string_view value;
  // Unquoted and ended by a delimiter or a line feed: with "," as the
  // delimiter, the cutting rule finds the value again from its start.
  bool cut = false;
};

// An error or a finding that a scan met, on a line counted from 0 at the
// scan's start. The reading reports it (throws or lists it) only once the
// scan is known to have started where a record starts, so that a scan on
// another thread changes nothing in what is reported, or in its order.
struct csv_event {
  std::uint64_t line = 0;
  bool error = false;
  // An error of a record with more or fewer fields than the header.
  bool wrong_count = false;
  // A finding's text is built only when findings are listed.
  std::string text;
};

enum class record_read { read, unclosed };

// Cuts the input into records, one at a time, from a place where a record
// starts, and notes what goes wrong. It looks at the input's first `end`
// bytes only, as if it ended there.
class csv_scanner {
 public:
  csv_scanner(const input_bytes& input, const csv_source& source, const input_findings& findings,
              byte_blocks& own, std::size_t from, std::size_t end, std::vector<csv_event>& events)
      : data_(input.view().data()),
        size_(end),
        at_(from),
        delimiter_(source.delimiter),
        noting_(findings.noting()),
        listing_(findings.listing()),
        own_(own),
        events_(events) {}

  // Skips empty lines; false when the input ends, or `limit` is reached,
  // before a record starts.
  bool to_record(std::size_t limit) {
    while (at_ < limit && at_ < size_ && skip_empty_line()) {
    }
    return at_ < limit && at_ < size_;
  }
  // Reads the record that starts here into `fields`.
  record_read next(std::vector<csv_field>& fields);
  // The line where the record last read starts.
  std::uint64_t record_line() const { return record_line_; }
  // The line feeds passed, and where the scan is.
  std::uint64_t lines() const { return line_; }
  std::size_t at() const { return at_; }
  bool listing() const { return listing_; }
  // The most records that can start before `end`, for `fields` fields each:
  // one per line feed before it and one after the last, each at least
  // `fields` bytes long.
  std::size_t records_at_most(std::size_t fields, std::size_t end) const {
    end = std::min(end, size_);
    const std::size_t line_feeds = count_line_feeds(data_ + at_, data_ + end);
    return std::min(line_feeds, (end - at_) / std::max<std::size_t>(fields, 1)) + 1;
  }

  void fail(std::uint64_t line, std::string what, bool wrong_count = false) {
    events_.push_back({line, true, wrong_count, std::move(what)});
  }

 private:
  bool skip_empty_line();
  std::size_t next_mark(std::size_t from, bool quote);
  std::size_t field_end(std::size_t from) { return next_mark(from, false); }
  std::size_t end_less_carriage_return(std::size_t start, std::size_t end) const;
  void read_unquoted(std::vector<csv_field>& fields);
  bool read_quoted(std::vector<csv_field>& fields);
  std::string_view own_copy(std::string_view inner, std::string_view after);

  const char* data_;
  std::size_t size_;
  std::size_t at_;
  std::uint64_t line_ = 0;
  std::uint64_t record_line_ = 0;
  // The 64 bytes from window_ that next_mark looks in, and their marks.
  std::size_t window_ = ~std::size_t{0};
  std::uint64_t separators_ = 0;
  std::uint64_t quotes_ = 0;
  char delimiter_;
  bool noting_;
  bool listing_;
  byte_blocks& own_;
  std::vector<csv_event>& events_;
};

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

// The first delimiter or line feed (`quote`: the first `"`) at or after
// `from`, or the end: found in the marks of the 64 bytes the scan is in,
// which are made once for all the fields in them.
std::size_t csv_scanner::next_mark(std::size_t from, bool quote) {
  for (;;) {
    if (from >= window_ && from - window_ < csv_block_bytes) {
      const std::uint64_t ahead = (quote ? quotes_ : separators_) >> (from - window_);
      if (ahead != 0) return from + static_cast<std::size_t>(std::countr_zero(ahead));
      from = window_ + csv_block_bytes;
      if (from >= size_) return size_;
    }
    window_ = from;
    const csv_block_marks marks = csv_marks(data_ + from, data_ + size_, delimiter_);
    separators_ = marks.separators;
    quotes_ = marks.quotes;
  }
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
    close = next_mark(from, true);
    if (close == size_) {
      at_ = size_;
      return false;
    }
    if (close + 1 == size_ || data_[close + 1] != csv_quote) break;
    doubled = true;
    from = close + 2;
  }
  // Few quoted fields hold a line feed: most are looked over once.
  if (const void* feed = std::memchr(data_ + open + 1, line_feed, close - open - 1)) {
    line_ += count_line_feeds(static_cast<const char*>(feed), data_ + close);
  }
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
    if (noting_) {
      events_.push_back({record_line_, false, false, {}});
      if (listing_) {
        events_.back().text =
            "bytes after the closing quote of a field are kept after its quoted part: " +
            escaped_input(std::string_view(data_ + open, end - open)) + " is read as " +
            escaped_input(fields.back().value);
      }
    }
  }
  return true;
}

// `inner` with each `""` made one `"`, then `after`, in bytes of the
// relation's own.
std::string_view csv_scanner::own_copy(std::string_view inner, std::string_view after) {
  return own_.made(inner.size() + after.size(),
                   [inner, after](const std::function<void(std::string_view)>& write) {
                     std::string_view rest = inner;
                     while (!rest.empty()) {
                       const std::size_t quote = rest.find(csv_quote);
                       // Every `"` inside a closed quoted field is the first
                       // of a pair.
                       const std::size_t kept =
                           quote == std::string_view::npos ? rest.size() : quote + 1;
                       write(rest.substr(0, kept));
                       rest.remove_prefix(std::min(rest.size(), kept + 1));
                     }
                     if (!after.empty()) write(after);
                   });
}

record_read csv_scanner::next(std::vector<csv_field>& fields) {
  fields.clear();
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

// Reads the records that start before `limit` into the columns, one per
// field of the header (null: a name given before, whose fields are
// dropped). Unless listing, the first error ends the scan. With `noting`,
// the bytes read up to `limit` are noted for the progress line as they go,
// a mebibyte at a time, and the rest at the end.
void read_records(csv_scanner& scan, std::size_t limit, const std::vector<text_column*>& places,
                  bool cutting, bool noting = true) {
  constexpr std::size_t noting_step = std::size_t{1} << 20;
  std::size_t noted = scan.at();
  const auto note = [&] {
    const std::size_t at = std::min(scan.at(), limit);
    if (!noting || at <= noted) return;
    run_progress::shared().input_advanced(at - noted);
    noted = at;
  };
  std::vector<csv_field> fields;
  while (scan.to_record(limit)) {
    if (scan.at() - noted >= noting_step) note();
    if (scan.next(fields) == record_read::unclosed) {
      scan.fail(scan.record_line(), "a quoted field is never closed");
      return;
    }
    if (fields.size() != places.size()) {
      scan.fail(
          scan.record_line(),
          fields_text(fields.size()) + " where the header has " + std::to_string(places.size()),
          true);
      if (!scan.listing()) return;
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
  note();
}

// The records looked at for the likely cause of a record of the wrong
// length, and the bytes they are looked for in.
constexpr std::size_t cause_records = 20;
constexpr std::size_t cause_bytes = std::size_t{64} << 10;

// The number of fields of each of the first records (the header first)
// from `start`, cut with `delimiter`, within the first cause_bytes: those
// that end there, at most cause_records.
std::vector<std::size_t> first_field_counts(const input_bytes& input, std::size_t start,
                                            char delimiter) {
  const std::size_t end = std::min(input.view().size(), start + cause_bytes);
  const csv_source source{delimiter, {}, {}};
  const input_findings none(findings_kept::none);
  byte_blocks own;
  std::vector<csv_event> events;
  csv_scanner scan(input, source, none, own, start, end, events);
  std::vector<std::size_t> counts;
  std::vector<csv_field> fields;
  while (counts.size() < cause_records && scan.to_record(end)) {
    if (scan.next(fields) == record_read::unclosed) break;
    if (scan.at() == end && end < input.view().size()) break;
    counts.push_back(fields.size());
  }
  return counts;
}

// What a record of the wrong length most likely says, appended to its
// error: that the file is cut with the other delimiter, when that one gives
// the header's count of fields (two or more) on every one of the first
// records; else nothing.
std::string likely_cause(const input_bytes& input, std::size_t start, const csv_source& source) {
  const bool tabs = source.delimiter == tsv_delimiter;
  const std::vector<std::size_t> counts =
      first_field_counts(input, start, tabs ? csv_delimiter : tsv_delimiter);
  if (counts.size() < 2 || counts[0] < 2) return {};
  for (const std::size_t count : counts) {
    if (count != counts[0]) return {};
  }
  return tabs ? ": is it comma-separated? try --csv" : ": is it tab-separated? try --tsv";
}

// What every scan of one input shares.
struct csv_reading {
  const input_bytes& input;
  const csv_source& source;
  input_findings& findings;
  std::shared_ptr<csv_storage> storage;
  std::vector<text_column*> places;
  bool cutting = false;
  // Where the header starts, and whether an error has named its likely
  // cause (only the first of the wrong length does).
  std::size_t start = 0;
  bool cause_named = false;
  // Where long values made of the input's bytes go (byte_blocks).
  const std::string* temp_parent = nullptr;
};

// Reports an error on `line` (0: no line): throws it, or lists it when
// findings are listed.
void report_error(std::uint64_t line, const std::string& what, const csv_source& source,
                  input_findings& findings) {
  if (findings.listing()) {
    *findings.add_error(std::max<std::uint64_t>(line, 1)) = what;
    return;
  }
  std::string message(source.path);
  if (line != 0) message += ":" + std::to_string(line);
  throw csv_error(message + ": " + what);
}

// Reports a scan's events, in their order, its line 0 being `first_line`.
// The first record of the wrong length names the likely cause.
void report(const std::vector<csv_event>& events, std::uint64_t first_line, csv_reading& reading) {
  for (const csv_event& event : events) {
    if (event.error) {
      std::string what = event.text;
      if (event.wrong_count && !reading.cause_named) {
        reading.cause_named = true;
        what += likely_cause(reading.input, reading.start, reading.source);
      }
      report_error(first_line + event.line, what, reading.source, reading.findings);
    } else if (std::string* text = reading.findings.add(first_line + event.line)) {
      *text = event.text;
    }
  }
}

// A stretch of the records, cut on a thread of its own: from `from`, where a
// record is taken to start, up to the record that starts at or after
// `limit`, into columns of its own. Its first scan looks a stretch past
// `limit` at most (`horizon`), so that a start taken inside a quoted field
// never has a thread read on to the input's end: a scan that gets there
// gives up, and the part is cut again once the part before has been.
struct csv_part {
  std::size_t from = 0;
  std::size_t limit = 0;
  std::size_t horizon = 0;
  std::size_t rows_at_most = 0;
  std::size_t quotes = 0;
  // Where its scan ended, and the line feeds it passed.
  std::size_t end = 0;
  std::uint64_t lines = 0;
  bool gave_up = false;
  std::vector<text_column> columns;
  std::vector<csv_event> events;
};

// `noting` as for read_records: a stretch cut again notes nothing more.
void scan_part(const csv_reading& reading, csv_part& part, byte_blocks& own, bool noting) {
  const std::size_t size = reading.input.view().size();
  const std::size_t width = reading.places.size();
  part.columns.assign(width, text_column(reading.storage));
  part.events.clear();
  std::vector<text_column*> places(width);
  for (std::size_t place = 0; place < width; ++place) {
    if (reading.places[place] == nullptr) continue;
    places[place] = &part.columns[place];
    // Every part's offsets count from the same byte, so that they are
    // copied as they are.
    places[place]->start_at(reading.input.view().data());
    places[place]->reserve(part.rows_at_most);
    // Every value is kept whole where the cutting rule does not find it
    // again, and at most every quoted one where it does.
    places[place]->reserve_whole(reading.cutting ? std::min(part.rows_at_most, part.quotes / 2)
                                                 : part.rows_at_most);
  }
  csv_scanner scan(reading.input, reading.source, reading.findings, own, part.from, part.horizon,
                   part.events);
  read_records(scan, part.limit, places, reading.cutting, noting);
  part.end = scan.at();
  part.lines = scan.lines();
  part.gave_up = part.horizon < size && part.end >= part.horizon;
}

// The columns that the stretches of a relation cut at once hold at most.
constexpr std::size_t csv_part_columns = 4096;

// The stretches of the body from `body` to `end`: cut at grain bytes, each moved
// on to just after its first line feed outside quotes, as the counts of `"`
// before it say; a stretch without one is left out.
std::vector<csv_part> plan_parts(std::string_view bytes, std::size_t body, std::size_t end,
                                 std::size_t width, workers& pool) {
  // A few stretches per thread at most: each takes arrays of its own, which
  // are made and given back once per stretch, and a column per field, whose
  // slices are memory that cannot go to disk: the stretches hold at most
  // csv_part_columns columns in all, whatever the thread count.
  const std::size_t most_parts = std::clamp<std::size_t>(
      csv_part_columns / std::max<std::size_t>(width, 1), 1, pool.size() * 4);
  const std::size_t grain = std::max<std::size_t>(
      {pool.grain().cut_bytes, (end - body + most_parts - 1) / most_parts, 1});
  const std::size_t count = (end - body + grain - 1) / grain;
  std::vector<csv_stretch_look> looks(count);
  pool.run(count, [&](std::size_t task) {
    const std::size_t from = body + task * grain;
    looks[task] = look_over_csv(bytes.data() + from, bytes.data() + std::min(end, from + grain));
  });
  std::vector<csv_part> parts;
  std::size_t quotes = 0;
  for (std::size_t task = 0; task < count; ++task) {
    const std::size_t first = looks[task].first_line_feed[quotes & 1];
    quotes += looks[task].quotes;
    if (task != 0 && first == no_line_feed) {
      if (!parts.empty()) {
        parts.back().rows_at_most += looks[task].line_feeds;
        parts.back().quotes += looks[task].quotes;
      }
      continue;
    }
    csv_part part;
    part.from = task == 0 ? body : body + task * grain + first + 1;
    part.rows_at_most = looks[task].line_feeds + 1;
    part.quotes = looks[task].quotes;
    if (!parts.empty()) parts.back().limit = part.from;
    parts.push_back(std::move(part));
  }
  parts.back().limit = end;
  for (csv_part& part : parts) part.horizon = std::min(bytes.size(), part.limit + grain);
  return parts;
}

// Gathers the parts' columns into the relation's, each part's rows at their
// place, on every thread.
void join_parts(const csv_reading& reading, std::vector<csv_part>& parts, workers& pool) {
  const std::size_t width = reading.places.size();
  std::vector<std::size_t> first_rows(parts.size());
  std::vector<std::size_t> first_wholes(parts.size() * width);
  std::vector<std::size_t> wholes(width);
  std::vector<std::size_t> longest(width);
  std::size_t rows = 0;
  for (std::size_t part = 0; part < parts.size(); ++part) {
    first_rows[part] = rows;
    for (std::size_t place = 0; place < width; ++place) {
      if (reading.places[place] == nullptr) continue;
      const text_column& column = parts[part].columns[place];
      first_wholes[part * width + place] = wholes[place];
      wholes[place] += column.whole_values();
      longest[place] = std::max(longest[place], column.longest());
      if (place == 0) rows += column.size();
    }
  }
  for (std::size_t place = 0; place < width; ++place) {
    if (reading.places[place] == nullptr) continue;
    reading.places[place]->start_join(parts[0].columns[place], rows, wholes[place]);
  }
  pool.run(parts.size(), [&](std::size_t part) {
    for (std::size_t place = 0; place < width; ++place) {
      if (reading.places[place] == nullptr) continue;
      reading.places[place]->join_part(parts[part].columns[place], first_rows[part],
                                       first_wholes[part * width + place]);
    }
    parts[part].columns.clear();
  });
  for (std::size_t place = 0; place < width; ++place) {
    if (reading.places[place] != nullptr) reading.places[place]->end_cuts(longest[place]);
  }
}

// Where a reading of rows stopped: the next record's start and its line.
struct csv_place {
  std::size_t at = 0;
  std::uint64_t line = 0;
};

// Reads the rows that start from `body` (line `first_line`) up to `end`, on
// every thread: the stretches are cut at once, then taken in order, each one
// whose scan did not start where the one before ended cut again from there,
// and their events reported in that order, as one scan would have.
csv_place read_rows_on_threads(csv_reading& reading, std::size_t body, std::size_t end,
                               std::uint64_t first_line, workers& pool) {
  std::vector<csv_part> parts =
      plan_parts(reading.input.view(), body, end, reading.places.size(), pool);
  // Never fewer: the bytes of an earlier lot's values stay referenced.
  if (reading.storage->own.size() < parts.size()) reading.storage->own.resize(parts.size());
  for (byte_blocks& own : reading.storage->own) own.temp_parent = reading.temp_parent;
  pool.run(parts.size(), [&](std::size_t part) {
    scan_part(reading, parts[part], reading.storage->own[part], true);
  });
  std::size_t at = body;
  std::uint64_t line = first_line;
  for (std::size_t part = 0; part < parts.size(); ++part) {
    if (parts[part].from != at || parts[part].gave_up) {
      parts[part].from = at;
      parts[part].horizon = reading.input.view().size();
      scan_part(reading, parts[part], reading.storage->own[part], false);
    }
    report(parts[part].events, line, reading);
    at = parts[part].end;
    line += parts[part].lines;
  }
  join_parts(reading, parts, pool);
  return {at, line};
}

// Reads the rows that start from `from` (line `first_line`) up to `end`
// into the columns: on every thread when there are more bytes than a grain,
// else with one scan, each column's array made once at the size the rows
// can take at most (exact unless quoted fields hold line feeds), rather than
// doubled as it grows: up to half as much memory, and no copies.
csv_place read_rows(csv_reading& reading, std::size_t from, std::size_t end,
                    std::uint64_t first_line, workers& pool) {
  if (pool.size() > 1 && end - from > pool.grain().cut_bytes &&
      reading.places.size() * 2 <= csv_part_columns) {
    return read_rows_on_threads(reading, from, end, first_line, pool);
  }
  std::vector<csv_event> events;
  csv_scanner scan(reading.input, reading.source, reading.findings, reading.storage->own[0], from,
                   reading.input.view().size(), events);
  const std::size_t rows_at_most = scan.records_at_most(reading.places.size(), end);
  // The values kept whole, likewise: every one where the cutting rule finds
  // none again, else at most every quoted one.
  const std::size_t wholes_at_most =
      reading.cutting ? std::min(rows_at_most, look_over_csv(reading.input.view().data() + from,
                                                             reading.input.view().data() + end)
                                                       .quotes /
                                                   2)
                      : rows_at_most;
  for (text_column* const column : reading.places) {
    if (column == nullptr) continue;
    column->reserve(rows_at_most);
    column->reserve_whole(wholes_at_most);
  }
  read_records(scan, end, reading.places, reading.cutting);
  report(events, first_line, reading);
  return {scan.at(), first_line + scan.lines()};
}

// The bytes the columns of the rows in the `bytes` bytes from `from` take
// at most: an offset per value, and a view of each value kept whole, which
// is every value where the cutting rule finds none again (TSV), else at
// most one per two `"`.
// The bytes are looked over on every thread, a stretch each.
std::uint64_t columns_bytes(const csv_reading& reading, std::size_t from, std::size_t bytes,
                            workers& pool) {
  const char* const start = reading.input.view().data() + from;
  const std::size_t stretch =
      std::max<std::size_t>({pool.grain().cut_bytes, (bytes + pool.size() - 1) / pool.size(), 1});
  std::vector<csv_stretch_look> looks((bytes + stretch - 1) / stretch);
  pool.run(looks.size(), [&](std::size_t task) {
    looks[task] =
        look_over_csv(start + task * stretch, start + std::min(bytes, (task + 1) * stretch));
  });
  std::uint64_t line_feeds = 0;
  std::uint64_t quotes = 0;
  for (const csv_stretch_look& look : looks) {
    line_feeds += look.line_feeds;
    quotes += look.quotes;
  }
  const std::uint64_t values = (line_feeds + 1) * reading.places.size();
  const std::uint64_t whole =
      reading.cutting ? std::min<std::uint64_t>(values, quotes / 2) : values;
  return values * sizeof(std::uint32_t) + whole * sizeof(std::string_view);
}

// The most bytes of the columns one byte of the input can make: a value
// takes at least its delimiter or line end, and one kept whole where the
// cutting rule finds it again is quoted, `""` and its delimiter at least.
std::uint64_t columns_bytes_per_input_byte(const csv_reading& reading) {
  constexpr std::uint64_t quoted_value_bytes = 3;
  return reading.cutting
             ? (sizeof(std::uint32_t) + sizeof(std::string_view) + quoted_value_bytes - 1) /
                   quoted_value_bytes
             : sizeof(std::uint32_t) + sizeof(std::string_view);
}

// The least input a lot of rows is cut from: a few pages.
constexpr std::uint64_t csv_least_lot_bytes = std::uint64_t{16} << 10;

// Reads the rows from `body` (line `first_line`) on: all at once when their
// columns fit lots.most_bytes, else a lot at a time, each lot of input bytes
// that many columns' bytes can come of at most, and handed to lots.take.
void read_body(csv_reading& reading, mytype& record, std::size_t body, std::uint64_t first_line,
               workers& pool, const csv_lots* lots) {
  const std::size_t size = reading.input.view().size();
  if (lots == nullptr || columns_bytes(reading, body, size - body, pool) <= lots->most_bytes) {
    read_rows(reading, body, size, first_line, pool);
    return;
  }
  const std::uint64_t per_input_byte = columns_bytes_per_input_byte(reading);
  // A grain of a few bytes (the tests') makes lots of a few stretches.
  const std::uint64_t least =
      std::min<std::uint64_t>(csv_least_lot_bytes, std::uint64_t{4} * pool.grain().cut_bytes);
  const auto lot_bytes =
      static_cast<std::size_t>(std::max<std::uint64_t>(lots->most_bytes / per_input_byte, least));
  csv_place place{body, first_line};
  while (place.at < size) {
    place = read_rows(reading, place.at, std::min(size, place.at + lot_bytes), place.line, pool);
    lots->take(record);
  }
}

// Whether `name` ends in `suffix`, a suffix in lower case, in any case.
bool ends_in(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  const std::string_view end = name.substr(name.size() - suffix.size());
  return std::equal(end.begin(), end.end(), suffix.begin(), [](char byte, char lower) {
    return (byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte | 0x20) : byte) == lower;
  });
}

// `name` less a compressed file's `.gz` or `.zst`, which says how the file is
// packed, not what it holds.
std::string_view unpacked_name(std::string_view name) {
  for (const std::string_view packed : {".gz", ".zst"}) {
    if (name.size() > packed.size() && ends_in(name, packed)) {
      return name.substr(0, name.size() - packed.size());
    }
  }
  return name;
}

}  // namespace

table_format named_format(std::string_view path) {
  path = unpacked_name(path);
  if (ends_in(path, ".tsv") || ends_in(path, ".tab")) return table_format::tsv;
  if (ends_in(path, ".csv")) return table_format::csv;
  return table_format::text;
}

std::string csv_relation_name(std::string_view path) {
  if (path == standard_stream_path) return "stdin";
#ifdef _WIN32
  constexpr std::string_view directory_separators = "/\\";
#else
  constexpr std::string_view directory_separators = "/";
#endif
  const std::size_t slash = path.find_last_of(directory_separators);
  std::string_view base =
      unpacked_name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  const std::size_t dot = base.rfind('.');
  // Leading dots are part of the name, as in ".hidden".
  const std::size_t first_other = base.find_first_not_of('.');
  if (dot != std::string_view::npos && first_other != std::string_view::npos && first_other < dot) {
    base = base.substr(0, dot);
  }
  return std::string(base);
}

table_format delimited_look(std::string_view input) {
  const std::size_t first_end = std::min(input.find('\n'), input.size());
  if (first_end == input.size()) return table_format::text;
  const std::string_view first = input.substr(0, first_end);
  std::string_view second = input.substr(first_end + 1);
  second = second.substr(0, std::min(second.find('\n'), second.size()));
  for (const table_format format : {table_format::tsv, table_format::csv}) {
    const char delimiter = delimiter_of(format);
    if (first.find(delimiter) != std::string_view::npos &&
        second.find(delimiter) != std::string_view::npos) {
      return format;
    }
  }
  return table_format::text;
}

csv_relation read_csv(const input_bytes& input, const csv_source& source, input_findings& findings,
                      workers& pool, const csv_lots* lots) {
  csv_reading reading{input, source, findings, std::make_shared<csv_storage>(), {}, false};
  reading.storage->input = input.storage();
  reading.storage->own.resize(1);
  if (lots != nullptr && !lots->temp_parent.empty()) reading.temp_parent = &lots->temp_parent;
  reading.storage->own[0].temp_parent = reading.temp_parent;
  csv_relation relation;
  relation.storage = reading.storage;
  relation.record.name = std::string(source.relation_name);
  if (const input_start kind = look_at_start(input.view()); kind != input_start::text) {
    report_error(0, unreadable_start(kind), source, findings);
    return relation;
  }
  const std::size_t start =
      input.view().starts_with(utf8_byte_order_mark) ? utf8_byte_order_mark.size() : 0;
  reading.start = start;
  std::vector<csv_event> events;
  csv_scanner scan(input, source, findings, reading.storage->own[0], start, input.view().size(),
                   events);
  if (!scan.to_record(input.view().size())) {
    report_error(0,
                 start == input.view().size() ? "the file is empty: it has no header"
                                              : "the file holds only empty lines: it has no header",
                 source, findings);
    return relation;
  }
  std::vector<csv_field> fields;
  if (scan.next(fields) == record_read::unclosed) {
    scan.fail(scan.record_line(), "a quoted field in the header is never closed");
    report(events, 1, reading);
    return relation;
  }
  findings.start_relation(1 + scan.record_line());
  reading.places = read_header(scan, fields, reading.storage, relation);
  report(events, 1, reading);
  events.clear();
  // Kept by its start only where the cutting rule finds it again:
  // "," ends it, and the padding lets the rule read a word at a time.
  static_assert(csv_delimiter == value_separator);
  reading.cutting = source.delimiter == value_separator && input.padded();
  const std::size_t body = scan.at();
  // The header, and a byte order mark before it.
  run_progress::shared().input_advanced(body);
  read_body(reading, relation.record, body, 1 + scan.lines(), pool, lots);
  return relation;
}

std::size_t csv_header_fields(const input_bytes& input, const csv_source& source) {
  const std::size_t start =
      input.view().starts_with(utf8_byte_order_mark) ? utf8_byte_order_mark.size() : 0;
  byte_blocks own;
  std::vector<csv_event> events;
  input_findings none(findings_kept::none);
  csv_scanner scan(input, source, none, own, start, input.view().size(), events);
  if (!scan.to_record(input.view().size())) return 0;
  std::vector<csv_field> fields;
  scan.next(fields);
  return fields.size();
}

csv_relation read_csv(const input_bytes& input, const csv_source& source, workers& pool,
                      const csv_lots* lots) {
  input_findings none(findings_kept::none);
  return read_csv(input, source, none, pool, lots);
}

csv_relation read_csv(const input_bytes& input, const csv_source& source,
                      input_findings& findings) {
  workers one;
  return read_csv(input, source, findings, one);
}

csv_relation read_csv(const input_bytes& input, const csv_source& source) {
  input_findings none(findings_kept::none);
  return read_csv(input, source, none);
}

}  // namespace natjoin
