// Fuzz target: one whole run of natjoin over any bytes as the input file, in
// memory (bytes in, bytes out, no files).
//
// Besides ending without a sanitizer report or a leak, every run checks that
// the output is the same on one thread, on the thread count and grain that
// the input's bytes pick, and with every join spilled to disk under the
// smallest budget, and two promises of the text format:
// - the output starts with the input's first line (a carriage return that
//   ends it dropped) and two line ends: the command line and an empty line;
// - when every relation that the run reads holds texts that read back exactly
//   (see reads_back_exactly), running on the output gives the output again,
//   byte for byte.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/workers.h"
#include "format/line_reader.h"
#include "format/mytype.h"
#include "format/output_buffer.h"
#include "format/text_format.h"
#include "run/check.h"
#include "run/driver.h"
#include "spill/spill.h"

namespace {

// Every rule of the format shows within a few lines. The cap also bounds the
// one reading whose size grows with the square of the input: header items
// without a blank make attribute names that run to the end of the header, so
// a header of n bytes can hold names of n * n / 4 bytes in all (4 MiB here).
constexpr std::size_t max_input_size = 4096;

// A result holds at most the product of the row counts of the relations
// joined, and an input of a few hundred bytes can ask for billions of rows.
// Inputs whose result could exceed this many bytes (rows times the input's
// size, a bound on one written row) are skipped: sizes are the stress
// script's business, and every run here stays in milliseconds.
constexpr std::size_t max_result_bytes = std::size_t{1} << 24;

std::size_t saturating_product(std::size_t left, std::size_t right) {
  if (left != 0 && right > std::numeric_limits<std::size_t>::max() / left) {
    return std::numeric_limits<std::size_t>::max();
  }
  return left * right;
}

// An upper bound on the result's row count. Every relation with attributes
// begins at the third line or right after an empty line and takes its rows
// from the lines before the next empty line; only a last line without a line
// end can give more rows than lines, one per value at most. So the product of
// the largest row bounds of those stretches, as many as relations are read,
// bounds every join of the fold.
std::size_t result_rows_bound(std::string_view input) {
  natjoin::line_reader in(natjoin::input_bytes::unpadded(input));
  std::string_view line;
  in.read(line);
  const std::size_t relations =
      static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + 1;
  in.read(line);

  std::vector<std::size_t> rows_per_stretch;
  std::size_t lines_in_stretch = 0;
  std::size_t extra_rows = 0;
  while (in.read(line)) {
    if (line.empty()) {
      rows_per_stretch.push_back(lines_in_stretch > 1 ? lines_in_stretch - 1 + extra_rows : 1);
      lines_in_stretch = 0;
      continue;
    }
    ++lines_in_stretch;
    if (in.at_end()) {
      extra_rows = static_cast<std::size_t>(std::count(line.begin(), line.end(), ','));
    }
  }
  rows_per_stretch.push_back(lines_in_stretch > 1 ? lines_in_stretch - 1 + extra_rows : 1);

  std::sort(rows_per_stretch.begin(), rows_per_stretch.end(), std::greater<>());
  std::size_t bound = 1;
  for (std::size_t index = 0; index < rows_per_stretch.size() && index < relations; ++index) {
    bound = saturating_product(bound, rows_per_stretch[index]);
  }
  return bound;
}

// "Text that reads back exactly", for one relation as read: the name holds no
// "("; an attribute name holds no blank and no ","; a type text holds no ","
// (values never hold one). Beyond the texts, the written form must read back
// as the same relation: it needs at least one attribute (a relation without
// is written as the single line NAME( with no empty line after it); a row
// line of a single attribute must not be empty (it would end the relation);
// and no row line may end in a carriage return, which the reader drops.
bool relation_reads_back(const natjoin::mytype& relation) {
  if (relation.attributes.empty()) return false;
  if (relation.name.find(natjoin::name_end) != std::string::npos) return false;
  for (const auto& [attribute, type] : relation.attributes) {
    if (attribute.find(natjoin::item_blank) != std::string::npos) return false;
    if (attribute.find(natjoin::item_separator) != std::string::npos) return false;
    if (type.find(natjoin::item_separator) != std::string::npos) return false;
  }
  const natjoin::text_column& last = relation.columns.rbegin()->second;
  for (std::size_t row = 0; row < last.size(); ++row) {
    const std::string_view value = last[row];
    if (!value.empty() && value.back() == natjoin::carriage_return) return false;
    if (value.empty() && relation.columns.size() == 1) return false;
  }
  return true;
}

// True when the command line does not end in a carriage return and every
// relation the run reads (the command line's "," count plus one, none of
// them missing) reads back exactly. The output then holds the
// same command line, an empty line and the same relations in their written
// form, so a run over it reads the same relations and writes the same result;
// the old "result" after them is never read, as the command line does not ask
// for it.
bool reads_back_exactly(std::string_view input) {
  natjoin::line_reader in(natjoin::input_bytes::unpadded(input));
  natjoin::mytype first;
  first.read_command(in);
  // The command line ends its line too: a carriage return left at its end
  // (the line ended in two) is dropped by the next reading.
  const std::string& command = first.command_text;
  if (!command.empty() && command.back() == natjoin::carriage_return) return false;
  first.read_line(in);
  const std::size_t relations = first.comma(first.command()) + 1;
  for (std::size_t position = 1; position <= relations; ++position) {
    natjoin::mytype relation;
    relation.read_relation(in);
    if (!relation_reads_back(relation)) return false;
  }
  return true;
}

std::string output_of(std::string_view input, natjoin::workers& threads,
                      natjoin::input_findings& findings) {
  natjoin::string_sink sink;
  natjoin::run(natjoin::input_bytes::unpadded(input), sink, threads, {}, findings);
  return std::move(sink.text);
}

std::string output_of(std::string_view input) {
  natjoin::workers one;
  natjoin::input_findings none(natjoin::findings_kept::none);
  return output_of(input, one, none);
}

// The run with every relation and join on disk, in blocks of `block_rows`
// rows, over a copy of the input followed by the zero padding that lets
// values be kept by their start alone (as the tool maps its input).
std::string spilled_output_of(std::string_view input, std::size_t block_rows) {
  natjoin::memory_budget budget;
  budget.bytes = natjoin::least_budget;
  budget.block_rows = block_rows;
  if (const char* directory = std::getenv("TMPDIR"); directory != nullptr && *directory != '\0') {
    budget.temp_parent = directory;
  }
  natjoin::string_sink sink;
  natjoin::workers one;
  natjoin::run(natjoin::input_bytes::copy_of(std::string(input)), sink, one, budget);
  return std::move(sink.text);
}

// Threads started once for every run; a run takes one of these pools, and
// the grain, from a hash of its input, so that the fuzzer's changes to the
// input reach them too.
natjoin::workers& threads_for(std::string_view input) {
  static natjoin::workers pools[] = {natjoin::workers(2), natjoin::workers(3), natjoin::workers(4)};
  std::uint64_t hash = 1469598103934665603ULL;
  for (const char byte : input) hash = (hash ^ static_cast<unsigned char>(byte)) * 1099511628211ULL;
  natjoin::workers& threads = pools[hash % 3];
  // Grains of one to a few rows, so that a few rows make many morsels,
  // partitions and pieces.
  threads.set_grain(
      {1 + (hash >> 8) % 4, 1 + (hash >> 16) % 4, 1 + (hash >> 24) % 4, 1 + (hash >> 32) % 4});
  return threads;
}

[[noreturn]] void fail(const char* what, std::string_view expected, std::string_view actual) {
  std::fprintf(
      stderr,
      "run_fuzzer: %s\n--- expected (%zu bytes) ---\n%.*s\n--- actual (%zu bytes) ---\n%.*s\n",
      what, expected.size(), static_cast<int>(std::min<std::size_t>(expected.size(), 2000)),
      expected.data(), actual.size(), static_cast<int>(std::min<std::size_t>(actual.size(), 2000)),
      actual.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > max_input_size) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (saturating_product(result_rows_bound(input), size + 1) > max_result_bytes) return 0;

  const std::string output = output_of(input);
  // Noting findings changes no byte, and a run counts the lines --check lists.
  natjoin::input_findings counted(natjoin::findings_kept::counted);
  const std::string threaded = output_of(input, threads_for(input), counted);
  if (threaded != output) fail("the output differs on several threads", output, threaded);
  natjoin::input_findings listed(natjoin::findings_kept::listed);
  natjoin::check(natjoin::input_bytes::unpadded(input), listed);
  if (counted.noted_lines() != listed.lines() || listed.listed().size() != listed.lines()) {
    fail("a run counts other lines than --check lists", std::to_string(listed.lines()),
         std::to_string(counted.noted_lines()));
  }
  const std::string spilled = spilled_output_of(input, 1 + size % 3);
  if (spilled != output) fail("the output differs when every join spills", output, spilled);

  std::string_view command = input.substr(0, input.find(natjoin::line_feed));
  if (!command.empty() && command.back() == natjoin::carriage_return) command.remove_suffix(1);
  std::string opening(command);
  opening += natjoin::line_end;
  opening += natjoin::line_end;
  if (!output.starts_with(opening))
    fail("the output does not start with the command line and an empty line", opening, output);

  if (reads_back_exactly(input)) {
    const std::string again = output_of(output);
    if (again != output)
      fail("a run over the output does not give the output again", output, again);
  }
  return 0;
}
