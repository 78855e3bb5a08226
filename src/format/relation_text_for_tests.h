// Test helpers shared by the unit tests: relations made from their text and
// compared as their written text, with "\n" line ends whatever the host.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "format/line_reader.h"
#include "format/mytype.h"
#include "format/output_buffer.h"
#include "format/text_format.h"
#include "join/join.h"

namespace natjoin::test {

// An input held the way a run holds it: shared, padded storage that the
// record's columns keep alive after the reader and the caller's text are gone.
inline line_reader reader_over(std::string text) {
  return line_reader(input_bytes::copy_of(std::move(text)));
}

inline mytype read_text(std::string text) {
  line_reader in = reader_over(std::move(text));
  mytype record;
  record.read_relation(in);
  return record;
}

// Expectations are written with "\n"; the writer ends lines with the host's
// line end.
inline std::string with_line_feeds(const std::string& text) {
  std::string lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find(line_end, start);
    if (end == std::string::npos) return lines + text.substr(start);
    lines += text.substr(start, end - start) + "\n";
    start = end + line_end.size();
  }
  return lines;
}

template <typename write_function>
std::string written_by(write_function write) {
  string_sink sink;
  output_buffer out(sink);
  write(out);
  out.flush();
  return with_line_feeds(sink.text);
}

inline std::string written(const mytype& record) {
  return written_by([&](output_buffer& out) { record.write_relation(out); });
}

inline std::string written_command(const mytype& record) {
  return written_by([&](output_buffer& out) { record.write_command(out); });
}

// The join of `left` and `right` as write_join streams it.
inline std::string written_join(const mytype& left, const mytype& right) {
  return written_by([&](output_buffer& out) {
    workers one;
    write_join(left, right, out, one);
  });
}
inline std::string written_join(const mytype& left, const mytype& right, workers& threads) {
  return written_by([&](output_buffer& out) { write_join(left, right, out, threads); });
}

// One golden case of tests/golden: its name, its input, the output written
// for it by hand, and whether it is an --explain case.
struct golden_case {
  std::string name;
  std::string input;
  std::string expected;
  bool explaining;
};

// Every golden case in `directory`, in no particular order.
inline std::vector<golden_case> golden_cases(const std::string& directory) {
  namespace fs = std::filesystem;
  const auto contents = [](const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  std::vector<golden_case> cases;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    if (entry.path().extension() != ".in") continue;
    fs::path expected = entry.path();
    expected.replace_extension(".out");
    const std::string name = entry.path().filename().string();
    cases.push_back(
        {name, contents(entry.path()), contents(expected), name.starts_with("explain_")});
  }
  return cases;
}

}  // namespace natjoin::test
