// The natural join: its worked examples, the degenerate operands, the names
// shared under different type texts, and a plain nested-loop join as a
// reference on seeded random relations.
#include "join/join.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "format/mytype.h"
#include "format/relation_text_for_tests.h"
#include "format/text_format.h"
#include "join/join_table.h"
#include "join/reference_join_for_tests.h"
#include "os/memory_ledger.h"

namespace natjoin {
namespace {

using test::plain_join;
using test::plain_relation;
using test::plain_text;
using test::random_relation;
using test::read_text;
using test::written;
using test::written_join;

// One column per attribute, each holding one value per row: a result without
// rows keeps its columns, so that later joins still see its attributes.
void expect_well_formed(const mytype& record) {
  std::string attribute_names, column_names;
  for (const auto& [name, type] : record.attributes) attribute_names.append(name).append(";");
  for (const auto& [name, column] : record.columns) {
    column_names.append(name).append(";");
    EXPECT_EQ(column.size(), record.columns.begin()->second.size()) << "column " << name;
  }
  EXPECT_EQ(column_names, attribute_names);
}

// Left operands of the worked examples, reused by the degenerate cases.
constexpr const char* example_left = "L(a int, b char)\n1,x\n2,y\n1,z\n\n";
constexpr const char* example_right = "S(a int, c char)\n1,p\n3,q\n1,r\n\n";

TEST(join, cases) {
  struct join_case {
    const char* name;
    const char* left;  // "" reads as a record without columns
    const char* right;
    const char* expected;
  };
  const join_case cases[] = {
      {"one common attribute", example_left, example_right,
       "result(a int, b char, c char)\n1,x,p\n1,x,r\n1,z,p\n1,z,r\n\n"},
      {"two common attributes", "L(a int, b int, c char)\n1,1,u\n1,2,v\n2,1,w\n\n",
       "S(a int, b int, d char)\n1,2,p\n1,1,q\n2,2,r\n1,1,s\n\n",
       "result(a int, b int, c char, d char)\n1,1,u,q\n1,1,u,s\n1,2,v,p\n\n"},
      {"no common attribute is the product, left-major", "L(a int)\n1\n2\n\n",
       "S(b char)\nx\ny\nz\n\n", "result(a int, b char)\n1,x\n1,y\n1,z\n2,x\n2,y\n2,z\n\n"},

      {"right without columns", example_left, "", "result(a int, b char)\n1,x\n2,y\n1,z\n\n"},
      {"right header without attributes", example_left, "S(\n1\n\n",
       "result(a int, b char)\n1,x\n2,y\n1,z\n\n"},
      {"left without columns", "", example_right, "result(a int, c char)\n1,p\n3,q\n1,r\n\n"},
      {"both without columns", "", "S(\n", "result(\n"},
      {"right without columns, left without rows", "L(a int)\n\n", "", "result(a int)\n\n"},

      {"left without rows keeps the union", "L(a int, b char)\n\n", example_right,
       "result(a int, b char, c char)\n\n"},
      {"right without rows keeps the union", example_left, "S(a int, c char)\n\n",
       "result(a int, b char, c char)\n\n"},
      {"product with a side without rows", "L(a int)\n1\n\n", "S(b char)\n\n",
       "result(a int, b char)\n\n"},
      {"no matching pair", "L(a int, b char)\n1,x\n\n", "S(a int, c char)\n2,p\n\n",
       "result(a int, b char, c char)\n\n"},

      // A name shared under different type texts is not joined on; its one
      // column holds the right value, matching the right type text kept.
      {"different type texts make a product", "L(a int, b char)\n1,x\n2,y\n\n",
       "S(a text, c char)\n7,p\n8,q\n\n",
       "result(a text, b char, c char)\n7,x,p\n8,x,q\n7,y,p\n8,y,q\n\n"},
      {"type texts that differ by a blank", "L(a int)\n1\n\n", "S(a int )\n1\n2\n\n",
       "result(a int )\n1\n2\n\n"},
      {"differently typed name beside a common one", "L(a int, b char)\n1,x\n1,y\n2,z\n\n",
       "S(a int, b text)\n1,q\n2,r\n\n", "result(a int, b text)\n1,q\n1,q\n2,r\n\n"},

      {"identical attribute sets", "L(a int, b char)\n1,x\n2,y\n1,x\n3,z\n\n",
       "S(a int, b char)\n1,x\n1,x\n3,w\n2,y\n\n",
       "result(a int, b char)\n1,x\n1,x\n2,y\n1,x\n1,x\n\n"},
      {"duplicates on both sides", "L(k int, l char)\n1,a\n2,b\n1,a\n\n",
       "S(k int, r char)\n1,c\n1,d\n1,c\n\n",
       "result(k int, l char, r char)\n1,a,c\n1,a,d\n1,a,c\n1,a,c\n1,a,d\n1,a,c\n\n"},
      {"values match byte for byte only", "L(k t)\n1\na\nx\n\n",
       "S(k t, r t)\n01,p\nA,q\nx ,r\n x,t\n1,s\nx,u\n\n", "result(k t, r t)\n1,s\nx,u\n\n"},
      {"empty values match", "L(a int, b char)\n,x\n1,y\n\n", "S(a int, c char)\n,p\n\n",
       "result(a int, b char, c char)\n,x,p\n\n"},
      {"common attribute after others", "L(a int, m int)\n1,5\n2,6\n\n",
       "S(b int, m int)\n7,6\n8,5\n9,6\n\n",
       "result(a int, b int, m int)\n1,8,5\n2,7,6\n2,9,6\n\n"},
  };
  for (const join_case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const mytype left = read_text(test_case.left);
    const mytype right = read_text(test_case.right);
    const mytype result = left.join(right);
    EXPECT_EQ(written(result), test_case.expected);
    expect_well_formed(result);
    // Streamed and counted, the join gives the same rows as built.
    EXPECT_EQ(written_join(left, right), test_case.expected);
    workers one;
    EXPECT_EQ(count_join(left, right, one), result.row_count());
  }
}

TEST(join, result_is_a_fresh_record_and_operands_stay) {
  for (const char* right : {example_right, ""}) {  // the join proper and the degenerate path
    SCOPED_TRACE(right);
    mytype left = read_text(example_left);
    left.command_text = "cmd";
    left.line = "rest";
    const mytype right_operand = read_text(right);
    const mytype result = left.join(right_operand);
    EXPECT_EQ(result.name, "result");
    EXPECT_EQ(result.command_text, "");
    EXPECT_EQ(result.line, "");
    EXPECT_EQ(written(left), example_left);
    EXPECT_EQ(written(right_operand), written(read_text(right)));
  }
}

TEST(join, fold_keeps_attributes_past_a_result_without_rows) {
  // No pair of the first two matches; the third relation still joins in.
  const mytype result = read_text("L(a int)\n1\n\n")
                            .join(read_text("S(a int, b char)\n2,x\n\n"))
                            .join(read_text("T(c char)\ny\n\n"));
  EXPECT_EQ(written(result), "result(a int, b char, c char)\n\n");
  expect_well_formed(result);
}

// A fold step that hands its left operand over gives what one that copies it
// gives; one-row right operands, and keys every left row matches once, take
// a path of their own there, which keeps the left columns.
TEST(join, handing_the_left_operand_over_changes_nothing) {
  const struct {
    const char* name;
    const char* left;
    const char* right;
  } cases[] = {
      {"one-row product", "L(a int, b char)\n1,x\n2,y\n\n", "S(c char)\nz\n\n"},
      {"one-row product, a name under another type", "L(a int, b char)\n1,x\n2,y\n\n",
       "S(b int, c char)\n7,z\n\n"},
      {"one-row product, left without rows", "L(a int)\n\n", "S(c char)\nz\n\n"},
      {"one-row right with a common attribute", "L(a int, b char)\n1,x\n2,y\n1,w\n\n",
       "S(a int, c char)\n1,z\n\n"},
      {"several-row product", "L(a int)\n1\n2\n\n", "S(c char)\nz\nv\n\n"},
      {"key every left row matches once", "L(k int, b char)\n1,x\n2,y\n3,w\n\n",
       "S(k int, c char)\n3,r\n1,p\n2,q\n\n"},
      {"key matched once, names before and after it", "L(k int, m char)\n2,x\n1,y\n\n",
       "S(a char, k int, z char)\np,1,r\nq,2,s\n\n"},
      {"key matched once, a name under another type", "L(k int, b char, d t)\n1,x,u\n2,y,v\n\n",
       "S(b int, k int, c char)\n8,2,q\n7,1,p\n\n"},
      {"key matched once, left of one row", "L(k int, b char)\n1,x\n\n",
       "S(k int, c char)\n2,q\n1,p\n\n"},
      {"key a left row misses", "L(k int, b char)\n1,x\n2,y\n3,w\n\n",
       "S(k int, c char)\n3,r\n1,p\n\n"},
      {"key a left row matches twice", "L(k int, b char)\n1,x\n2,y\n\n",
       "S(k int, c char)\n2,r\n1,p\n2,q\n\n"},
      {"right without columns", "L(a int)\n1\n\n", ""},
  };
  workers threads(2, {1, 1, 1, 1, 1});
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const mytype left = read_text(test_case.left);
    const mytype right = read_text(test_case.right);
    const std::string copied = written(left.join(right, threads));
    mytype handed = left;
    const mytype result = std::move(handed).join(right, threads);
    EXPECT_EQ(written(result), copied);
    expect_well_formed(result);
  }
}

// Thread counts and grains to run the reference under: the default, and
// grains so fine that six rows make several morsels, partitions and pieces.
struct engine_setting {
  const char* name;
  std::size_t threads;
  work_grain grain;
};
const engine_setting engine_settings[] = {
    {"one thread", 1, {}},
    {"one thread, finest grain", 1, {1, 1, 1, 1, 1}},
    {"four threads, finest grain", 4, {1, 1, 1, 1, 1}},
    {"three threads, uneven grain", 3, {2, 3, 2, 3}},
};

TEST(join_reference, matches_a_plain_nested_loop) {
  constexpr std::uint32_t seeds = 400;
  for (const engine_setting& setting : engine_settings) {
    SCOPED_TRACE(setting.name);
    workers threads(setting.threads, setting.grain);
    for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      std::mt19937 random(seed);
      // Pairs, and on odd seeds a fold of three as the driver makes it.
      const std::size_t relation_count = 2 + seed % 2;
      plain_relation expected;
      mytype result;
      for (std::size_t relation = 0; relation < relation_count; ++relation) {
        const plain_relation operand = random_relation(random);
        const std::string text = plain_text("R" + std::to_string(relation), operand);
        const mytype record = read_text(text);
        ASSERT_EQ(written(record), text);
        expected = relation == 0 ? operand : plain_join(expected, operand);
        if (relation + 1 == relation_count) {
          EXPECT_EQ(written_join(result, record, threads), plain_text("result", expected));
          EXPECT_EQ(count_join(result, record, threads), expected.rows.size());
        }
        // Odd seeds fold as the driver does, handing the running result over.
        if (relation == 0) {
          result = record.join(mytype(), threads);
        } else if (seed % 2 == 1) {
          result = std::move(result).join(record, threads);
        } else {
          result = result.join(record, threads);
        }
      }
      EXPECT_EQ(written(result), plain_text("result", expected));
      expect_well_formed(result);
    }
  }
}

// The size the fold checks a table against is the size the table takes: the
// memory charged while it is built and held stays within join_table_bytes.
TEST(join_table, takes_what_its_size_says) {
  for (const std::size_t rows : {0, 1, 9, 5000, 300000}) {
    for (const work_grain grain : {work_grain{}, work_grain{64, 16, 1, 1}}) {
      SCOPED_TRACE(std::to_string(rows) + " rows, partitions of " +
                   std::to_string(grain.partition_rows));
      auto text = std::make_shared<std::string>();
      for (std::size_t row = 0; row < rows; ++row) text->append(std::to_string(row % 1000) + "\n");
      text->append(input_padding, '\0');
      text_column column(text);
      for (std::size_t start = 0; start < text->size() - input_padding;) {
        const std::string_view value = cut_value(text->data() + start);
        column.push_back_cut(value);
        start += value.size() + 1;
      }
      const key_columns key = {&column};
      workers threads(2, grain);
      const std::uint64_t before = memory_ledger::shared().used();
      memory_ledger::shared().reset_peak();
      {
        const row_groups<std::uint32_t> groups(key, rows, threads);
        EXPECT_GT(memory_ledger::shared().used(), before);
      }
      EXPECT_LE(memory_ledger::shared().peak() - before, join_table_bytes(rows, grain));
      EXPECT_EQ(memory_ledger::shared().used(), before);
    }
  }
}

}  // namespace
}  // namespace natjoin

namespace natjoin {
namespace {

// A key of one short value is its own word: two such keys have the same word
// exactly when they are the same text, at every length and whichever byte
// differs (a word that lost a byte would join keys that differ there).
TEST(key_word, short_values_have_a_word_each) {
  std::vector<std::string> values;
  for (std::size_t length = 0; length <= 8; ++length) {
    const std::string base = std::string("abcdefgh").substr(0, length);
    values.push_back(base);
    for (std::size_t at = 0; at < length; ++at) {
      for (const char other : {'\0', 'z', '\xff'}) {
        std::string changed = base;
        changed[at] = other;
        values.push_back(changed);
      }
    }
  }
  std::map<std::uint64_t, std::string> seen;
  for (const std::string& value : values) {
    const std::string_view text(value);
    const std::uint64_t word = key_word(&text, 1);
    const auto [at, added] = seen.emplace(word, value);
    EXPECT_TRUE(added || at->second == value) << "'" << value << "' and '" << at->second << "'";
    // The same text elsewhere in memory has the same word.
    const std::string copy = value;
    const std::string_view copied(copy);
    EXPECT_EQ(word, key_word(&copied, 1));
  }
}

// A key of numbers (digits, "-" and ".", at most 14 of them and the
// separators between its values) packs into its own word: two keys of the
// same count have the same word exactly when their values are the same
// texts, wherever the values part; longer keys, and keys of other bytes, are
// hashed (a word whose top byte is 0).
TEST(key_word, keys_of_numbers_pack_into_a_word_each) {
  enum { packed, hashed };
  const struct {
    std::vector<std::string> values;
    int kind;
  } keys[] = {
      {{"1", "23"}, packed},
      {{"12", "3"}, packed},
      {{"123", ""}, packed},
      {{"", "123"}, packed},
      {{"", ""}, packed},
      {{"1-", "2"}, packed},
      {{"-1", "2"}, packed},
      {{"1.", "2"}, packed},
      {{"1", ".2"}, packed},
      {{"0", "1"}, packed},
      {{"00", "1"}, packed},
      {{"1234567", "123456"}, packed},
      {{"1234567", "1234567"}, hashed},
      {{"1", "2", "3"}, packed},
      {{"12", "", "3"}, packed},
      {{"1", "23", ""}, packed},
      {{"a", "1"}, hashed},
      {{"1", "1 "}, hashed},
      {{"12345678"}, packed},
      {{"12345678901234"}, packed},
      {{"123456789012345"}, hashed},
      {{"1234567a"}, hashed},
  };
  std::map<std::pair<std::size_t, std::uint64_t>, std::vector<std::string>> seen;
  for (const auto& key : keys) {
    std::vector<std::string_view> texts(key.values.begin(), key.values.end());
    const std::uint64_t word = key_word(texts.data(), texts.size());
    std::string shown;
    for (const std::string& value : key.values) shown += "'" + value + "' ";
    EXPECT_EQ(key.kind == packed, is_short_key(word)) << shown;
    const auto [at, added] = seen.emplace(std::make_pair(texts.size(), word), key.values);
    EXPECT_TRUE(added) << shown << "has the word of another key";
    // The same texts elsewhere in memory have the same word.
    const std::vector<std::string> copies = key.values;
    std::vector<std::string_view> copied(copies.begin(), copies.end());
    EXPECT_EQ(word, key_word(copied.data(), copied.size())) << shown;
  }
}

}  // namespace
}  // namespace natjoin
