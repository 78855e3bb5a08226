// --export in memory: join.json, the plan a program reads; run-postgres.sql;
// and run-dask.py, the tree's own file.
#include "cli/export.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "format/csv_reader.h"

namespace natjoin {
namespace {

// Every file `exporting` writes through the files it is given, by name.
std::map<std::string, std::string> exported_by(
    const std::function<void(const export_files&)>& exporting) {
  std::map<std::string, std::string> written;
  // The exporter writes one file at a time: the name last opened is the one
  // closed.
  std::string name;
  const export_files files{
      [&](const std::string& opened) -> std::unique_ptr<output_sink> {
        name = opened;
        return std::make_unique<string_sink>();
      },
      [&](output_sink& sink) { written[name] = static_cast<string_sink&>(sink).text; }};
  exporting(files);
  return written;
}

// Every file an export of `input` writes, by name.
std::map<std::string, std::string> exported(const std::string& input) {
  return exported_by(
      [&](const export_files& files) { export_relations(input_bytes::unpadded(input), files); });
}

TEST(export_plan, join_json) {
  const struct {
    const char* what;
    std::string input;
    std::string expected;
  } cases[] = {
      {"a match, a product, and a relation without attributes that takes no part",
       "R,E,S,T\n\nR(a int, b x)\n1,p\n\nE(\n\nS(a int, c y)\n1,u\n\nT(d z)\n7\n\n",
       "{\n"
       "  \"format\": \"natjoin export plan\",\n"
       "  \"version\": 1,\n"
       "  \"files\": [\n"
       "    {\"relation\": \"R\", \"file\": \"01-R.csv\", \"table\": \"r01\", \"columns\": 3, "
       "\"position\": \"position\",\n"
       "     \"attributes\": [{\"name\": \"a\", \"type\": \"int\"}, {\"name\": \"b\", \"type\": "
       "\"x\"}]},\n"
       "    {\"relation\": \"E\", \"file\": \"02-E.csv\", \"table\": \"r02\", \"columns\": 1, "
       "\"position\": \"position\",\n"
       "     \"attributes\": []},\n"
       "    {\"relation\": \"S\", \"file\": \"03-S.csv\", \"table\": \"r03\", \"columns\": 3, "
       "\"position\": \"position\",\n"
       "     \"attributes\": [{\"name\": \"a\", \"type\": \"int\"}, {\"name\": \"c\", \"type\": "
       "\"y\"}]},\n"
       "    {\"relation\": \"T\", \"file\": \"04-T.csv\", \"table\": \"r04\", \"columns\": 2, "
       "\"position\": \"position\",\n"
       "     \"attributes\": [{\"name\": \"d\", \"type\": \"z\"}]}\n"
       "  ],\n"
       "  \"steps\": [\n"
       "    {\"file\": 0, \"product\": false, \"on\": []},\n"
       "    {\"file\": 2, \"product\": false, \"on\": [{\"name\": \"a\", \"left\": {\"file\": 0, "
       "\"column\": 0}, \"right\": 0}]},\n"
       "    {\"file\": 3, \"product\": true, \"on\": []}\n"
       "  ],\n"
       "  \"result\": [\n"
       "    {\"name\": \"a\", \"type\": \"int\", \"file\": 0, \"column\": 0},\n"
       "    {\"name\": \"b\", \"type\": \"x\", \"file\": 0, \"column\": 1},\n"
       "    {\"name\": \"c\", \"type\": \"y\", \"file\": 2, \"column\": 1},\n"
       "    {\"name\": \"d\", \"type\": \"z\", \"file\": 3, \"column\": 0}\n"
       "  ],\n"
       "  \"order\": [0, 2, 3]\n"
       "}\n"},
      {"names as JSON strings of one character a byte: quote, backslash, controls, "
       "bytes from 0x7f; an attribute named position",
       "R\n\nR\"\\(\xc3\xa9\x7f int, position \"\\\t\r)\n\n",
       "{\n"
       "  \"format\": \"natjoin export plan\",\n"
       "  \"version\": 1,\n"
       "  \"files\": [\n"
       "    {\"relation\": \"R\\\"\\\\\", \"file\": \"01-R__.csv\", \"table\": \"r01\", "
       "\"columns\": 3, \"position\": \"position_\",\n"
       "     \"attributes\": [{\"name\": \"position\", \"type\": \"\\\"\\\\\\u0009\\u000d\"}, "
       "{\"name\": \"\\u00c3\\u00a9\\u007f\", \"type\": \"int\"}]}\n"
       "  ],\n"
       "  \"steps\": [\n"
       "    {\"file\": 0, \"product\": false, \"on\": []}\n"
       "  ],\n"
       "  \"result\": [\n"
       "    {\"name\": \"position\", \"type\": \"\\\"\\\\\\u0009\\u000d\", \"file\": 0, "
       "\"column\": 0},\n"
       "    {\"name\": \"\\u00c3\\u00a9\\u007f\", \"type\": \"int\", \"file\": 0, \"column\": 1}\n"
       "  ],\n"
       "  \"order\": [0]\n"
       "}\n"},
      {"an empty input: one relation without attributes, no step", "",
       "{\n"
       "  \"format\": \"natjoin export plan\",\n"
       "  \"version\": 1,\n"
       "  \"files\": [\n"
       "    {\"relation\": \"\", \"file\": \"01-relation.csv\", \"table\": \"r01\", \"columns\": "
       "1, \"position\": \"position\",\n"
       "     \"attributes\": []}\n"
       "  ],\n"
       "  \"steps\": [\n"
       "  ],\n"
       "  \"result\": [\n"
       "  ],\n"
       "  \"order\": []\n"
       "}\n"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(exported(test.input)["join.json"], test.expected) << test.what;
  }
}

TEST(export_plan, postgres_script) {
  // psql's \copy takes its query on one line: the query of many lines, with
  // a carriage return and a quote in a name's literal, stays in the view.
  const std::string script =
      exported("R,S\n\nR(a\rb int, it's t)\n1,2\n\nS(z t)\n3\n\n")["run-postgres.sql"];
  std::string copies;
  for (std::size_t at = 0; at < script.size();) {
    const std::size_t end = script.find('\n', at);
    const std::string line = script.substr(at, end - at);
    if (line.starts_with("\\")) copies += line + "\n";
    at = end + 1;
  }
  EXPECT_EQ(copies,
            "\\copy r01 FROM '01-R.csv' (FORMAT csv, HEADER true)\n"
            "\\copy r02 FROM '02-S.csv' (FORMAT csv, HEADER true)\n"
            "\\copy (SELECT v1, v2, v3 FROM natjoin_result ORDER BY k, o1, o2) TO 'result.csv' "
            "(FORMAT csv)\n");
  EXPECT_NE(script.find("CREATE TEMP VIEW natjoin_result AS\nSELECT 0 AS k, 0 AS o1, 0 AS o2, "
                        "'a\rb' AS v1, 'it''s' AS v2, 'z' AS v3\n"),
            std::string::npos)
      << script;
  // No attributes: no header line, no rows, and no view over nothing.
  EXPECT_NE(exported("")["run-postgres.sql"].find(
                "\\copy (SELECT NULL AS \"no attributes\" WHERE 1 = 0) TO 'result.csv' "
                "(FORMAT csv)\n"),
            std::string::npos);
}

// Relations read already, as from CSV files, export the very files their
// text form does: the same relations, the same plan, a header without rows
// an empty relation that takes part.
TEST(export_plan, relations_read_already_export_as_their_text_form) {
  const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
      {{"R", "b,a\n2,1\n\"q\"\"t\",3\n2,1\n"}, {"S", "a,c\n1,x\n3,\n1,y\n"}},
      {{"R", "b,a\n2,1\n"}, {"E", "a,d\n"}, {"T", "e\n5\n"}},
  };
  for (const auto& files : cases) {
    std::vector<input_bytes> inputs;
    for (const auto& [name, text] : files) inputs.push_back(input_bytes::copy_of(text));
    std::vector<mytype> relations;
    string_sink text_form;
    output_buffer out(text_form);
    for (std::size_t at = 0; at < files.size(); ++at) {
      relations.push_back(
          read_csv(inputs[at], {csv_delimiter, files[at].first, files[at].first}).record);
      if (at > 0) out.put(',');
      out.append(files[at].first);
    }
    out.append("\n\n");
    for (const mytype& relation : relations) relation.write_relation(out);
    out.flush();
    const auto from_relations =
        exported_by([&](const export_files& written) { export_relations(relations, written); });
    EXPECT_EQ(from_relations, exported(text_form.text)) << text_form.text;
    EXPECT_EQ(from_relations.size(), files.size() + 6);
  }
}

// A relation whose values hold a line feed (only a CSV file's can) is marked
// in join.json as one whose records span lines; one without is not.
TEST(export_plan, records_that_span_lines_are_marked) {
  const input_bytes lines = input_bytes::copy_of("a,b\n1,\"two\nlines\"\n");
  const input_bytes plain = input_bytes::copy_of("a,c\n1,\"x\ry\"\n");
  const std::vector<mytype> relations = {read_csv(lines, {csv_delimiter, "L", "L"}).record,
                                         read_csv(plain, {csv_delimiter, "P", "P"}).record};
  const auto written =
      exported_by([&](const export_files& files) { export_relations(relations, files); });
  const std::string& plan = written.at("join.json");
  EXPECT_NE(plan.find("\"file\": \"01-L.csv\", \"table\": \"r01\", \"columns\": 3, "
                      "\"position\": \"position\", \"multiline\": true,"),
            std::string::npos)
      << plan;
  EXPECT_EQ(plan.find("\"multiline\""), plan.rfind("\"multiline\"")) << plan;
}

TEST(export_plan, run_dask_py_is_the_trees_file) {
  // Guards the build step that carries the script inside the tool.
  std::ifstream source(NATJOIN_RUN_DASK_PY, std::ios::binary);
  ASSERT_TRUE(source) << NATJOIN_RUN_DASK_PY;
  const std::string expected{std::istreambuf_iterator<char>(source),
                             std::istreambuf_iterator<char>()};
  EXPECT_EQ(exported("R\n\nR(a t)\n1\n\n")["run-dask.py"], expected);
}

}  // namespace
}  // namespace natjoin
