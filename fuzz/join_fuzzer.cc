// Fuzz target: the natural join against a plain nested-loop join written
// straight from the join's rules, on relations decoded from the fuzz bytes.
//
// The first bytes pick a thread count (one to four) and a grain of one to
// eight rows for the joins' morsels, partitions and pieces; the rest give two
// to four relations, folded from left to right the way a
// run folds them (the first joined with an empty record, then the running
// result with each next relation). Names, type texts and values come from
// small pools so that shared names with equal and with different type texts,
// duplicate rows, rows that match and rows that do not, relations without
// rows and relations without any attribute all turn up often. After every
// join the written result must equal the reference's byte for byte, both as
// built by join and as streamed by write_join, count_join must give the
// reference's row count, the join on disk (both operands moved to disk, in
// blocks of one to four rows that a byte picks, under the smallest budget)
// must write and count the same, and neither operand may have changed.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/workers.h"
#include "format/mytype.h"
#include "format/output_buffer.h"
#include "format/text_column.h"
#include "format/text_format.h"
#include "join/join.h"
#include "spill/spill.h"

namespace {

// Four relations of ten rows over four attributes take under 300 bytes and
// already give products of 10,000 rows; more bytes would only slow the nested
// loop down.
constexpr std::size_t max_input_size = 1024;
constexpr std::size_t max_relations = 4;
constexpr std::size_t max_attributes = 4;
constexpr std::size_t max_rows = 10;

// Names in ascending unsigned byte order: a proper prefix first ("a" before
// "ab"), upper case before lower case, and a byte above 0x7f last (it would
// come first under a signed comparison).
constexpr std::string_view name_pool[] = {"", "A", "a", "ab", "b", "\xe9"};
constexpr std::string_view type_pool[] = {"int", "char", "", "int "};
// Values that look alike but differ: case, a blank, a leading zero.
constexpr std::string_view value_pool[] = {"1", "0", "", "01", " 1", "x", "X", "\xe9"};

template <std::size_t size>
std::string_view pick(FuzzedDataProvider& bytes, const std::string_view (&pool)[size]) {
  return pool[bytes.ConsumeIntegralInRange<std::size_t>(0, size - 1)];
}

// The reference's relation: attributes in ascending name order, each row one
// value per attribute in that order.
struct plain_relation {
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<std::vector<std::string>> rows;
};

// Ascending unsigned byte order, a proper prefix first.
bool name_before(std::string_view left, std::string_view right) {
  for (std::size_t index = 0; index < left.size() && index < right.size(); ++index) {
    const auto left_byte = static_cast<unsigned char>(left[index]);
    const auto right_byte = static_cast<unsigned char>(right[index]);
    if (left_byte != right_byte) return left_byte < right_byte;
  }
  return left.size() < right.size();
}

// Position of `name` among the attributes, or -1.
long position_of(const plain_relation& relation, std::string_view name) {
  for (std::size_t index = 0; index < relation.attributes.size(); ++index) {
    if (relation.attributes[index].first == name) return static_cast<long>(index);
  }
  return -1;
}

// The join, step by step from its rules, as slowly and plainly as it reads.
plain_relation plain_join(const plain_relation& left, const plain_relation& right) {
  // An operand without columns takes no part; the left one is kept when
  // neither has any. Every result keeps a column per attribute, so "without
  // columns" means "without attributes".
  if (right.attributes.empty()) return left;
  if (left.attributes.empty()) return right;

  // Common attributes: the same name and the same type text.
  std::vector<std::string> common;
  for (const auto& [name, type] : left.attributes) {
    const long in_right = position_of(right, name);
    if (in_right >= 0 && right.attributes[static_cast<std::size_t>(in_right)].second == type) {
      common.push_back(name);
    }
  }

  // The union of the attributes in name order, with the right operand's type
  // text for a name both hold.
  plain_relation result;
  result.attributes = left.attributes;
  for (const auto& [name, type] : right.attributes) {
    const long in_result = position_of(result, name);
    if (in_result >= 0) {
      result.attributes[static_cast<std::size_t>(in_result)].second = type;
    } else {
      result.attributes.emplace_back(name, type);
    }
  }
  for (std::size_t done = 0; done < result.attributes.size(); ++done) {
    for (std::size_t index = 1; index < result.attributes.size(); ++index) {
      if (name_before(result.attributes[index].first, result.attributes[index - 1].first)) {
        std::swap(result.attributes[index], result.attributes[index - 1]);
      }
    }
  }

  // Every left row in order, with every right row in ascending order; a pair
  // joins when it agrees on every common attribute (every pair does when
  // there is none). A common attribute takes the left value, a name only the
  // left holds the left value, and any other name the right holds the right
  // value (for a name held under two type texts, the value that matches the
  // type text kept).
  for (const auto& left_row : left.rows) {
    for (const auto& right_row : right.rows) {
      bool agree = true;
      for (const std::string& name : common) {
        const auto left_value = left_row[static_cast<std::size_t>(position_of(left, name))];
        const auto right_value = right_row[static_cast<std::size_t>(position_of(right, name))];
        if (left_value != right_value) agree = false;
      }
      if (!agree) continue;
      std::vector<std::string> row;
      for (const auto& [name, type] : result.attributes) {
        bool is_common = false;
        for (const std::string& common_name : common) is_common = is_common || common_name == name;
        const long in_right = position_of(right, name);
        if (in_right >= 0 && !is_common) {
          row.push_back(right_row[static_cast<std::size_t>(in_right)]);
        } else {
          row.push_back(left_row[static_cast<std::size_t>(position_of(left, name))]);
        }
      }
      result.rows.push_back(std::move(row));
    }
  }
  return result;
}

// The written form: the header, one line per row, an empty line; a relation
// without attributes is the single line NAME(.
std::string plain_written(const std::string& name, const plain_relation& relation) {
  std::string text = name + "(";
  if (relation.attributes.empty()) return text + std::string(natjoin::line_end);
  for (std::size_t index = 0; index < relation.attributes.size(); ++index) {
    if (index > 0) text += ", ";
    text += relation.attributes[index].first + " " + relation.attributes[index].second;
  }
  text += ")";
  text += natjoin::line_end;
  for (const auto& row : relation.rows) {
    for (std::size_t index = 0; index < row.size(); ++index) {
      if (index > 0) text += ",";
      text += row[index];
    }
    text += natjoin::line_end;
  }
  text += natjoin::line_end;
  return text;
}

// A small buffer, so that writing a relation also goes through the buffer's
// flushes and its path for texts longer than the buffer.
constexpr std::size_t output_capacity = 16;

std::string written(const natjoin::mytype& record) {
  natjoin::string_sink sink;
  natjoin::output_buffer out(sink, output_capacity);
  record.write_relation(out);
  out.flush();
  return std::move(sink.text);
}

std::string streamed_join(const natjoin::mytype& left, const natjoin::mytype& right,
                          natjoin::workers& threads) {
  natjoin::string_sink sink;
  natjoin::output_buffer out(sink, output_capacity);
  natjoin::write_join(left, right, out, threads);
  out.flush();
  return std::move(sink.text);
}

// The join written by the join on disk, both operands moved to disk first,
// in blocks of `block_rows` rows under the smallest budget; and its count.
std::pair<std::string, std::uint64_t> spilled_join(const natjoin::mytype& left,
                                                   const natjoin::mytype& right,
                                                   std::size_t block_rows,
                                                   natjoin::workers& threads) {
  natjoin::memory_budget budget;
  budget.bytes = natjoin::least_budget;
  budget.block_rows = block_rows;
  if (const char* directory = std::getenv("TMPDIR"); directory != nullptr && *directory != '\0') {
    budget.temp_parent = directory;
  }
  natjoin::spill_space space(budget);
  natjoin::mytype left_copy = left;
  natjoin::mytype right_copy = right;
  const natjoin::spilled_relation left_rows = natjoin::spill_relation(space, left_copy);
  const natjoin::spilled_relation right_rows = natjoin::spill_relation(space, right_copy);
  natjoin::string_sink sink;
  natjoin::output_buffer out(sink, output_capacity);
  natjoin::spill_write_join(space, left_rows, right_rows, out, threads);
  out.flush();
  return {std::move(sink.text), natjoin::spill_count_join(space, left_rows, right_rows, threads)};
}

// One relation from the bytes, as a record and as the reference's relation.
// Values point into the static pools, which outlive every column.
std::pair<natjoin::mytype, plain_relation> decode_relation(FuzzedDataProvider& bytes) {
  natjoin::mytype record;
  plain_relation plain;
  record.name = "R";
  const std::size_t attribute_count = bytes.ConsumeIntegralInRange<std::size_t>(0, max_attributes);
  for (std::size_t count = 0; count < attribute_count; ++count) {
    const std::string_view name = pick(bytes, name_pool);
    const std::string_view type = pick(bytes, type_pool);
    if (record.attributes.contains(name)) continue;
    // Names and types are views, as a record read from text holds them: into
    // the static pools here.
    record.attributes.emplace(name, type);
    record.columns.emplace(name, natjoin::text_column(nullptr));
  }
  for (const auto& attribute : record.attributes) plain.attributes.emplace_back(attribute);

  const std::size_t row_count =
      record.attributes.empty() ? 0 : bytes.ConsumeIntegralInRange<std::size_t>(0, max_rows);
  for (std::size_t row = 0; row < row_count; ++row) {
    std::vector<std::string> plain_row;
    for (auto& [name, column] : record.columns) {
      const std::string_view value = pick(bytes, value_pool);
      column.push_back(value);
      plain_row.emplace_back(value);
    }
    plain.rows.push_back(std::move(plain_row));
  }
  return {std::move(record), std::move(plain)};
}

[[noreturn]] void fail(const char* what, const std::string& expected, const std::string& actual) {
  std::fprintf(stderr, "join_fuzzer: %s\n--- expected ---\n%s--- actual ---\n%s", what,
               expected.c_str(), actual.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > max_input_size) return 0;
  FuzzedDataProvider bytes(data, size);

  // The thread count and the grain come first: a join's result must not
  // depend on them. The pools are started once for every run.
  static natjoin::workers pools[] = {natjoin::workers(1), natjoin::workers(2), natjoin::workers(3),
                                     natjoin::workers(4)};
  natjoin::workers& threads = pools[bytes.ConsumeIntegralInRange<std::size_t>(0, 3)];
  threads.set_grain({bytes.ConsumeIntegralInRange<std::size_t>(1, 8),
                     bytes.ConsumeIntegralInRange<std::size_t>(1, 8),
                     bytes.ConsumeIntegralInRange<std::size_t>(1, 8),
                     bytes.ConsumeIntegralInRange<std::size_t>(1, 8)});

  const std::size_t block_rows = bytes.ConsumeIntegralInRange<std::size_t>(1, 4);
  std::vector<std::pair<natjoin::mytype, plain_relation>> relations;
  const std::size_t relation_count = bytes.ConsumeIntegralInRange<std::size_t>(2, max_relations);
  for (std::size_t count = 0; count < relation_count; ++count) {
    relations.push_back(decode_relation(bytes));
  }

  // The fold of a run: the first relation joined with an empty record, then
  // the running result with each next relation.
  natjoin::mytype running = relations.front().first;
  plain_relation plain_running = relations.front().second;
  const natjoin::mytype empty;
  for (std::size_t index = 0; index < relations.size(); ++index) {
    const natjoin::mytype& right = index == 0 ? empty : relations[index].first;
    const plain_relation& plain_right = index == 0 ? plain_relation{} : relations[index].second;
    const std::string left_before = written(running);
    const std::string right_before = written(right);

    natjoin::mytype result = running.join(right, threads);
    plain_running = plain_join(plain_running, plain_right);

    const std::string expected = plain_written("result", plain_running);
    const std::string actual = written(result);
    if (actual != expected) {
      fail("the join differs from the nested loop", expected,
           "left:\n" + left_before + "right:\n" + right_before + "result:\n" + actual);
    }
    const std::string streamed = streamed_join(running, right, threads);
    if (streamed != expected) fail("write_join differs from the nested loop", expected, streamed);
    const std::uint64_t counted = natjoin::count_join(running, right, threads);
    if (counted != plain_running.rows.size()) {
      fail("count_join differs from the nested loop's row count",
           std::to_string(plain_running.rows.size()) + "\n", std::to_string(counted) + "\n");
    }
    if (!running.columns.empty() && !right.columns.empty()) {
      const auto [spilled, spilled_count] = spilled_join(running, right, block_rows, threads);
      if (spilled != expected)
        fail("the join on disk differs from the nested loop", expected, spilled);
      if (spilled_count != plain_running.rows.size()) {
        fail("the join on disk counts differently from the nested loop",
             std::to_string(plain_running.rows.size()) + "\n",
             std::to_string(spilled_count) + "\n");
      }
    }
    if (written(running) != left_before)
      fail("the join changed its left operand", left_before, written(running));
    if (written(right) != right_before)
      fail("the join changed its right operand", right_before, written(right));
    running = std::move(result);
  }
  return 0;
}
