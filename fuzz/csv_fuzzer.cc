// Fuzz target: the CSV and TSV reader against a plain reader written here
// straight from the rules, one byte at a time, in memory.
//
// The first byte picks the delimiter (a comma or a tab), whether the input
// is padded as a file read is (values kept by their start) or taken as it
// is, and what the reading does with findings (none, counted, listed); the
// rest is the file. Both readers must agree on the error thrown, its message
// and line included, or else on the header's names in order and on every
// value of every row; a listing must hold the same texts on the same lines,
// and a count the lines with bytes after a closing quote. The reader reads
// each input twice: on one thread, and on three with stretches of a few
// bytes, as a large file is cut on every core. Values are read
// back after the input's own copy is gone, so that a view into it that the
// columns do not keep alive is a use after free.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/workers.h"
#include "format/csv_reader.h"
#include "format/findings.h"
#include "os/input_bytes.h"

namespace {

// Every rule shows within a few lines; the cap keeps runs fast (the
// reference copies every field byte by byte).
constexpr std::size_t max_input_size = 4096;
constexpr std::string_view path = "f.csv";

// A record as the reference cuts it, with what it found on its line.
struct plain_record {
  std::uint64_t line = 0;
  std::vector<std::string> fields;
  bool unclosed = false;
  std::vector<std::string> findings;
};

// The finding for a field with bytes after its closing quote, as listed.
std::string after_quote_text(std::string_view raw, std::string_view value) {
  return "bytes after the closing quote of a field are kept after its quoted part: " +
         natjoin::escaped_input(raw) + " is read as " + natjoin::escaped_input(value);
}

// One byte at a time: a field starts unquoted or with `"`; inside quotes a
// `"` either doubles or closes; after the close, bytes are kept up to the
// delimiter or the record's end. A carriage return that ends a record (before
// its line feed or as the last byte) is dropped unless it is inside quotes.
class plain_reader {
 public:
  plain_reader(std::string_view text, char delimiter) : text_(text), delimiter_(delimiter) {}

  std::vector<plain_record> records() {
    std::size_t at = text_.starts_with("\xef\xbb\xbf") ? 3 : 0;
    std::uint64_t line = 1;
    std::vector<plain_record> all;
    while (at < text_.size()) {
      const std::string_view rest = text_.substr(at);
      if (rest.starts_with("\n") || rest.starts_with("\r\n") || rest == "\r") {
        at += rest.starts_with("\r\n") ? 2 : 1;
        if (rest != "\r") ++line;
        continue;
      }
      all.push_back(record_at(at, line));
      if (all.back().unclosed) break;
    }
    return all;
  }

 private:
  enum class state { start, unquoted, quoted, quote_seen, after_quote };

  plain_record record_at(std::size_t& at, std::uint64_t& line) {
    plain_record record;
    record.line = line;
    std::string field;
    std::size_t unquoted_from = 0;  // where the bytes a record end may trim start
    std::size_t raw_start = at;
    state now = state::start;
    auto end_field = [&](bool record_ends) {
      if (record_ends && field.size() > unquoted_from && field.back() == '\r') field.pop_back();
      if (now == state::after_quote && field.size() > unquoted_from) {
        std::string_view raw = text_.substr(raw_start, at - raw_start);
        if (record_ends && raw.ends_with('\r')) raw.remove_suffix(1);
        record.findings.push_back(after_quote_text(raw, field));
      }
      record.fields.push_back(field);
      field.clear();
      unquoted_from = 0;
      now = state::start;
    };
    for (; at < text_.size(); ++at) {
      const char byte = text_[at];
      if (now == state::quote_seen) {
        if (byte == '"') {
          field += '"';
          now = state::quoted;
          continue;
        }
        now = state::after_quote;
        unquoted_from = field.size();
      }
      if (now == state::quoted) {
        if (byte == '"') {
          now = state::quote_seen;
        } else {
          field += byte;
          if (byte == '\n') ++line;
        }
        continue;
      }
      if (now == state::start) {
        raw_start = at;
        if (byte == '"') {
          now = state::quoted;
          continue;
        }
        now = state::unquoted;
      }
      if (byte == delimiter_) {
        end_field(false);
      } else if (byte == '\n') {
        end_field(true);
        ++line;
        ++at;
        return record;
      } else {
        field += byte;
      }
    }
    if (now == state::quoted) {
      record.unclosed = true;
      return record;
    }
    if (now == state::quote_seen) {
      now = state::after_quote;
      unquoted_from = field.size();
    }
    end_field(true);
    return record;
  }

  std::string_view text_;
  char delimiter_;
};

// What a reading gives: an error's message, or the header and the rows;
// with listing, the texts per line.
struct outcome {
  std::optional<std::string> error;
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> listed;
  std::uint64_t counted_lines = 0;
};

// What a file that is not UTF-8 by its byte-order mark is told as: UTF-32's
// marks first (FF FE 00 00 starts as UTF-16's FF FE), or nothing.
std::string unreadable_start(std::string_view text) {
  const auto starts = [text](std::string_view mark) { return text.starts_with(mark); };
  using namespace std::string_view_literals;
  const char* encoding = starts("\xff\xfe\0\0"sv) || starts("\0\0\xfe\xff"sv) ? "UTF-32"
                         : starts("\xff\xfe"sv) || starts("\xfe\xff"sv)       ? "UTF-16"
                                                                              : nullptr;
  if (encoding == nullptr) return {};
  return std::string("the file is ") + encoding +
         " (a byte-order mark at its start); natjoin reads UTF-8: convert it first, e.g. iconv "
         "-f " +
         encoding + " -t UTF-8";
}

// What the first record of the wrong length adds to its error: the other
// delimiter gives the header's count of fields, two or more, on every one
// of the first 20 records that close (the inputs here are shorter than the
// bytes the reader looks at).
std::string likely_cause(std::string_view text, char delimiter) {
  constexpr std::size_t records_looked_at = 20;
  const bool tabs = delimiter == natjoin::tsv_delimiter;
  std::vector<std::size_t> counts;
  for (const plain_record& record :
       plain_reader(text, tabs ? natjoin::csv_delimiter : natjoin::tsv_delimiter).records()) {
    if (record.unclosed || counts.size() == records_looked_at) break;
    counts.push_back(record.fields.size());
  }
  if (counts.size() < 2 || counts[0] < 2) return {};
  for (const std::size_t count : counts) {
    if (count != counts[0]) return {};
  }
  return tabs ? ": is it comma-separated? try --csv" : ": is it tab-separated? try --tsv";
}

void add_finding(std::map<std::uint64_t, std::vector<std::string>>& found, std::uint64_t line,
                 std::string text) {
  found[line].push_back(std::move(text));
}

// The reference's outcome. `listing`: errors are findings and the reading
// goes on; otherwise the first error ends it.
outcome expected_outcome(std::string_view text, char delimiter, bool listing) {
  outcome expected;
  std::map<std::uint64_t, std::vector<std::string>> found;
  // Whether the error ends the reading.
  auto error = [&](std::uint64_t line, const std::string& what) {
    if (listing) {
      add_finding(found, std::max<std::uint64_t>(line, 1), what);
      return false;
    }
    expected.error =
        std::string(path) + (line != 0 ? ":" + std::to_string(line) : "") + ": " + what;
    return true;
  };
  if (const std::string unreadable = unreadable_start(text); !unreadable.empty()) {
    error(0, unreadable);
    for (const auto& [line, texts] : found) expected.listed.push_back("1: " + texts[0]);
    return expected;
  }
  const std::vector<plain_record> records = plain_reader(text, delimiter).records();
  bool cause_named = false;
  std::set<std::uint64_t> after_quote_lines;
  for (const plain_record& record : records) {
    for (const std::string& each : record.findings) add_finding(found, record.line, each);
    if (!record.findings.empty()) after_quote_lines.insert(record.line);
  }
  expected.counted_lines = after_quote_lines.size();
  std::vector<bool> kept;
  for (std::size_t index = 0; index < records.size(); ++index) {
    const plain_record& record = records[index];
    if (index == 0) {
      if (record.unclosed) {
        if (error(record.line, "a quoted field in the header is never closed")) return expected;
        break;
      }
      for (const std::string& name : record.fields) {
        const bool twice = std::find(expected.header.begin(), expected.header.end(), name) !=
                           expected.header.end();
        kept.push_back(!twice);
        if (!twice) {
          expected.header.push_back(name);
        } else if (error(record.line, "the name " + natjoin::escaped_input(name) +
                                          " is given twice in the header")) {
          return expected;
        }
      }
      continue;
    }
    if (record.unclosed) {
      if (error(record.line, "a quoted field is never closed")) return expected;
      break;
    }
    if (record.fields.size() != kept.size()) {
      const std::size_t count = record.fields.size();
      std::string what = std::to_string(count) + (count == 1 ? " field" : " fields") +
                         " where the header has " + std::to_string(kept.size());
      if (!cause_named) what += likely_cause(text, delimiter);
      cause_named = true;
      if (error(record.line, what)) {
        return expected;
      }
      continue;
    }
    std::vector<std::string> row;
    for (std::size_t place = 0; place < kept.size(); ++place) {
      if (kept[place]) row.push_back(record.fields[place]);
    }
    expected.rows.push_back(std::move(row));
  }
  if (records.empty()) {
    const bool empty = text.empty() || text == "\xef\xbb\xbf";
    if (error(0, empty ? "the file is empty: it has no header"
                       : "the file holds only empty lines: it has no header")) {
      return expected;
    }
  }
  // A listed line shows its first finding, and each next one while what it
  // shows (each part and its "; ") stays within listed_part_bytes; "and N
  // more" for the rest.
  for (const auto& [line, texts] : found) {
    std::string joined = std::to_string(line) + ": " + texts[0];
    std::size_t shown = texts[0].size() + 2;
    std::size_t index = 1;
    for (; index < texts.size(); ++index) {
      if (shown + texts[index].size() > natjoin::input_findings::listed_part_bytes) break;
      joined += "; " + texts[index];
      shown += texts[index].size() + 2;
    }
    if (index < texts.size()) joined += "; and " + std::to_string(texts.size() - index) + " more";
    expected.listed.push_back(std::move(joined));
  }
  return expected;
}

// Three threads, with stretches of a few bytes: every input is cut on all
// of them, its stretches starting anywhere (inside quoted fields, after
// stray quotes), and must read as on one thread.
natjoin::workers& threads() {
  static natjoin::workers pool(3, [] {
    natjoin::work_grain grain;
    grain.cut_bytes = 7;
    return grain;
  }());
  return pool;
}

// The reader's outcome, on one thread or on threads(); its record outlives
// the input's copy.
outcome actual_outcome(std::string_view text, char delimiter, bool padded,
                       natjoin::findings_kept kept, natjoin::workers& pool) {
  outcome actual;
  natjoin::input_findings findings(kept);
  const natjoin::csv_source source{delimiter, path, "f"};
  std::optional<natjoin::csv_relation> relation;
  try {
    relation =
        padded ? natjoin::read_csv(natjoin::input_bytes::copy_of(std::string(text)), source,
                                   findings, pool)
               : natjoin::read_csv(natjoin::input_bytes::unpadded(text), source, findings, pool);
  } catch (const natjoin::csv_error& error) {
    actual.error = error.what();
    return actual;
  }
  const natjoin::mytype& record = relation->record;
  for (const std::string_view name : relation->header) actual.header.emplace_back(name);
  if (record.attributes.size() != relation->header.size() ||
      record.columns.size() != relation->header.size()) {
    actual.header.push_back("(the maps do not hold the header's names)");
  }
  for (std::size_t row = 0; row < record.row_count(); ++row) {
    std::vector<std::string> values;
    for (const std::string_view name : relation->header) {
      values.emplace_back(record.columns.find(name)->second.value_or_empty(row));
    }
    actual.rows.push_back(std::move(values));
  }
  for (const auto& [name, column] : record.columns) {
    if (column.size() != record.row_count()) actual.rows.push_back({"(a column of another size)"});
  }
  actual.listed = findings.listed();
  actual.counted_lines = findings.lines();
  return actual;
}

[[noreturn]] void fail(const char* what, std::string_view input, std::size_t threads) {
  std::fprintf(stderr, "csv_fuzzer: %s on %zu threads on %s\n", what, threads,
               natjoin::escaped_input(input).c_str());
  std::abort();
}

// Both readers must agree; `actual` is the reader's outcome.
void check(std::string_view text, const outcome& expected, const outcome& actual,
           natjoin::findings_kept kept, std::size_t threads) {
  const bool listing = kept == natjoin::findings_kept::listed;
  if (expected.error != actual.error) {
    std::fprintf(stderr, "expected: %s\nactual: %s\n", expected.error.value_or("no error").c_str(),
                 actual.error.value_or("no error").c_str());
    fail("the errors differ", text, threads);
  }
  if (expected.error) return;
  if (expected.header != actual.header) fail("the headers differ", text, threads);
  if (expected.rows != actual.rows) fail("the rows differ", text, threads);
  if (listing && expected.listed != actual.listed) {
    for (const std::string& line : expected.listed)
      std::fprintf(stderr, "expected %s\n", line.c_str());
    for (const std::string& line : actual.listed) std::fprintf(stderr, "actual %s\n", line.c_str());
    fail("the listings differ", text, threads);
  }
  if (kept == natjoin::findings_kept::counted && expected.counted_lines != actual.counted_lines) {
    fail("the counts of lines with findings differ", text, threads);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > max_input_size) return 0;
  const std::uint8_t choice = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const char delimiter = (choice & 1) != 0 ? natjoin::tsv_delimiter : natjoin::csv_delimiter;
  const bool padded = (choice & 2) != 0;
  const natjoin::findings_kept kept = (choice >> 2) % 3 == 0   ? natjoin::findings_kept::none
                                      : (choice >> 2) % 3 == 1 ? natjoin::findings_kept::counted
                                                               : natjoin::findings_kept::listed;
  const bool listing = kept == natjoin::findings_kept::listed;
  const outcome expected = expected_outcome(text, delimiter, listing);
  natjoin::workers one;
  for (natjoin::workers* pool : {&one, &threads()}) {
    check(text, expected, actual_outcome(text, delimiter, padded, kept, *pool), kept, pool->size());
  }
  return 0;
}
