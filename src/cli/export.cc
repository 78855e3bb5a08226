#include "cli/export.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "format/line_reader.h"
#include "format/mytype.h"
#include "join/plan.h"
#include "run/walk.h"
#include "run_dask_py.h"

namespace natjoin {

namespace {

// Whether `text` is well-formed UTF-8.
bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    if (lead >= 0x80) {
      if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
      } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
      } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
      } else {
        return false;
      }
      if (at + length > text.size()) return false;
      for (std::size_t next = 1; next < length; ++next) {
        if ((static_cast<unsigned char>(text[at + next]) & 0xc0) != 0x80) return false;
      }
      const auto second = static_cast<unsigned char>(text[at + 1]);
      // No overlong forms, surrogates or code points past U+10FFFF.
      if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f) ||
          (lead == 0xf0 && second < 0x90) || (lead == 0xf4 && second > 0x8f)) {
        return false;
      }
    }
    at += length;
  }
  return true;
}

// Notes in `findings` what `text`, a name or a value, holds that an engine
// takes otherwise than natjoin.
void note_text(export_findings& findings, std::string_view text) {
  findings.not_utf8 = findings.not_utf8 || !is_utf8(text);
  findings.nul = findings.nul || text.find('\0') != std::string_view::npos;
}

// One CSV field: quoted when empty (so that no engine reads it as NULL) or
// when it holds a separator, a quote or a line end; quotes doubled.
void append_field(output_buffer& out, std::string_view value) {
  if (!value.empty() && value.find_first_of(",\"\r\n") == std::string_view::npos) {
    return out.append(value);
  }
  out.put('"');
  for (std::size_t at = 0;;) {
    const std::size_t quote = value.find('"', at);
    out.append(value.substr(at, quote == std::string_view::npos ? value.npos : quote + 1 - at));
    if (quote == std::string_view::npos) break;
    out.put('"');
    at = quote + 1;
  }
  out.put('"');
}

// `text` between two `quote`s, each `quote` in it doubled: SQL's quoting
// of identifiers (") and of texts (').
std::string sql_quoted(std::string_view text, char quote) {
  std::string result(1, quote);
  for (const char byte : text) {
    result += byte;
    if (byte == quote) result += quote;
  }
  return result += quote;
}

std::string identifier(std::string_view name) { return sql_quoted(name, '"'); }

std::string two_digits(std::size_t position) {
  std::string digits = std::to_string(position);
  return digits.size() < 2 ? std::string("0").append(digits) : digits;
}

// A relation's name as part of a file name: letters, digits, "-" and "_"
// kept, every other byte "_", at most 64 bytes.
std::string file_name_part(std::string_view name) {
  std::string part;
  for (const char byte : name.substr(0, 64)) {
    const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '_';
    part += kept ? byte : '_';
  }
  return part.empty() ? std::string("relation") : part;
}

struct exported {
  std::string name;
  std::string table;     // r01
  std::string file;      // 01-NAME.csv
  std::string position;  // the name of the position column
  attribute_map attributes;
  // A name or a value holds a line feed: a record of the file may span
  // lines, so a reader that cuts the file at line feeds must not.
  bool multiline = false;
};

// "v" and 3 as "v3".
std::string numbered(std::string_view prefix, std::size_t number) {
  return std::string(prefix).append(std::to_string(number));
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

// The column of the attribute at `place` (in name order, from 0) in its
// table: c1, c2, ...
std::string column(const exported& relation, std::size_t place) {
  return std::string(relation.table).append(".c").append(std::to_string(place + 1));
}

// The parts of the query: the fold's steps (join/plan.h), each relation
// joined on its common attributes with the running result (a cross join
// where there is none) and each result attribute taken from the column the
// plan takes it from.
//
// SQLite joins at most 64 tables in one query: a longer fold goes in stages,
// each a temporary table s1, s2, ... holding the result of the joins so far
// (columns c1, c2, ... in name order) and its rows' rank in the result's
// order (p, from 1), which the next stage joins as the first of its tables.
// Every result row comes from one row of each relation, so the positions
// order the rows completely and the rank is the same on every engine.
struct query_parts {
  std::string stages;                // CREATE TEMP TABLE s1 AS ...; one a line
  std::vector<std::string> names;    // the result's attributes, in name order
  std::vector<std::string> columns;  // where each takes its values
  std::string from;                  // FROM ... JOIN ...
  std::vector<std::string> order;    // the positions, left relation first
};

constexpr std::size_t most_tables_in_a_join = 64;

query_parts fold_query(const std::vector<exported>& relations, const fold_plan& plan) {
  // The running result's attributes, and the column each takes its values
  // from, as the steps take them.
  std::map<std::string, std::string, std::less<>> sources;
  query_parts parts;
  std::vector<const std::string_view*> by_place;
  std::size_t tables = 0;
  std::size_t stage = 0;
  for (const fold_plan::step& step : plan.steps) {
    const exported& relation = relations[step.relation];
    if (tables == most_tables_in_a_join) {
      // The joins so far become stage s1, s2, ...: its columns in the
      // running result's name order, as the map holds them.
      const std::string table = numbered("s", ++stage);
      std::vector<std::string> select;
      std::size_t place = 0;
      for (auto& [attribute, source] : sources) {
        select.push_back(source.append(" AS ").append(numbered("c", place + 1)));
        source = std::string(table).append(".").append(numbered("c", ++place));
      }
      select.push_back("ROW_NUMBER() OVER (ORDER BY " + joined(parts.order, ", ") + ") AS p");
      parts.stages += "CREATE TEMP TABLE " + table + " AS\nSELECT " + joined(select, ",\n       ") +
                      "\n" + parts.from + ";\n";
      parts.from = "FROM " + table;
      parts.order = {"CAST(" + table + ".p AS BIGINT)"};
      tables = 1;
    }
    ++tables;
    by_place.clear();
    for (const auto& [attribute, type] : relation.attributes) by_place.push_back(&attribute);
    if (sources.empty()) {
      parts.from = std::string("FROM ").append(relation.table);
    } else {
      std::string on;
      for (const fold_plan::match& pair : step.on) {
        on.append(on.empty() ? " ON " : " AND ")
            .append(column(relation, pair.right_place))
            .append(" = ")
            .append(sources.find(pair.name)->second);
      }
      parts.from.append(on.empty() ? "\nCROSS JOIN " : "\nJOIN ").append(relation.table).append(on);
    }
    for (const std::size_t place : step.taken) {
      sources.insert_or_assign(std::string(*by_place[place]), column(relation, place));
    }
    parts.order.push_back(std::string("CAST(").append(relation.table).append(".p AS BIGINT)"));
  }
  for (auto& [attribute, source] : sources) {
    parts.names.push_back(attribute);
    parts.columns.push_back(std::move(source));
  }
  return parts;
}

// The query of join.sql.
std::string plain_query(const query_parts& parts) {
  // No relation has attributes: the result has neither columns nor rows.
  if (parts.names.empty()) return "SELECT NULL AS \"no attributes\" WHERE 1 = 0";
  std::vector<std::string> select;
  for (std::size_t at = 0; at < parts.names.size(); ++at) {
    select.push_back(
        std::string(parts.columns[at]).append(" AS ").append(identifier(parts.names[at])));
  }
  return std::string("SELECT ")
      .append(joined(select, ",\n       "))
      .append("\n")
      .append(parts.from)
      .append("\nORDER BY ")
      .append(joined(parts.order, ", "));
}

std::string literal(std::string_view text) { return sql_quoted(text, '\''); }

// The header line's texts as one row, for an engine that would not write a
// header for a result without rows.
std::string header_row(const query_parts& parts) {
  std::vector<std::string> texts;
  for (const std::string& name : parts.names) texts.push_back(literal(name));
  return std::string("SELECT ").append(joined(texts, ", "));
}

// The query with the header line as its first row, in three parts: `rows`,
// a query of every row (k: 0 for the header line, 1 for the others; o1,
// o2, ...: the positions, 0 on the header line; v1, v2, ...: the values);
// `values`, the list v1, v2, ...; and `order`, the list k, o1, o2, ... that
// puts the header line first and the rows in the result's order. For an
// engine whose names ignore case (DuckDB's), which would rename one of two
// attributes "b" and "B" in its own header line, or that refuses the empty
// name "" (PostgreSQL).
struct header_query {
  std::string rows;
  std::string values;
  std::string order;
};

header_query query_with_header(const query_parts& parts) {
  std::vector<std::string> outer;
  std::vector<std::string> header = {"0 AS k"};
  std::vector<std::string> rows = {"1"};
  std::vector<std::string> order = {"k"};
  for (std::size_t at = 0; at < parts.order.size(); ++at) {
    header.push_back(numbered("0 AS o", at + 1));
    rows.push_back(parts.order[at]);
    order.push_back(numbered("o", at + 1));
  }
  for (std::size_t at = 0; at < parts.names.size(); ++at) {
    outer.push_back(numbered("v", at + 1));
    header.push_back(literal(parts.names[at]).append(" AS ").append(numbered("v", at + 1)));
    rows.push_back(parts.columns[at]);
  }
  return {std::string("SELECT ")
              .append(joined(header, ", "))
              .append("\n  UNION ALL\n  SELECT ")
              .append(joined(rows, ", "))
              .append("\n  ")
              .append(parts.from),
          joined(outer, ", "), joined(order, ", ")};
}

// DuckDB's form of the query with the header line: one statement.
std::string duckdb_query(const query_parts& parts) {
  if (parts.names.empty()) return plain_query(parts);
  const header_query query = query_with_header(parts);
  return "SELECT " + query.values + " FROM (\n  " + query.rows + "\n) ORDER BY " + query.order;
}

// PostgreSQL's: the rows as a view, since psql's \copy takes its query on
// one line and the rows' query spans several (and may hold a carriage
// return in a name's literal); the view, ordered, goes to result.csv.
std::string postgres_query(const query_parts& parts) {
  if (parts.names.empty()) {
    return "\\copy (" + plain_query(parts) + ") TO 'result.csv' (FORMAT csv)\n";
  }
  const header_query query = query_with_header(parts);
  return "CREATE TEMP VIEW natjoin_result AS\n" + query.rows + ";\n\\copy (SELECT " + query.values +
         " FROM natjoin_result ORDER BY " + query.order + ") TO 'result.csv' (FORMAT csv)\n";
}

// The stages of a fold of more than 64 tables, with a comment saying what
// they are; nothing for a shorter fold.
std::string stages_text(const query_parts& parts) {
  if (parts.stages.empty()) return {};
  return "-- More tables than SQLite joins in one query: the joins go in stages, each a\n"
         "-- temporary table (s1, s2, ...: columns c1, c2, ... in name order, and p, the\n"
         "-- row's rank in the result's order) joined as the first table of the next.\n" +
         parts.stages;
}

// `text` as a JSON string in ASCII, each byte the character of its number
// (U+0000 to U+00FF, as latin-1 reads it), so that any bytes, UTF-8 or
// not, come back exactly: `"`, `\` and control characters escaped, and
// every byte from 0x7f written \u00XX.
std::string json_string(std::string_view text) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  std::string result(1, '"');
  for (const char byte : text) {
    const auto code = static_cast<unsigned char>(byte);
    if (code == '"' || code == '\\') {
      result.append(1, '\\').append(1, byte);
    } else if (code < 0x20 || code >= 0x7f) {
      result.append("\\u00").append(1, hex_digits[code >> 4]).append(1, hex_digits[code & 0xf]);
    } else {
      result += byte;
    }
  }
  return result += '"';
}

std::string json_origin(const fold_origin& origin) {
  return "\"file\": " + std::to_string(origin.relation) +
         ", \"column\": " + std::to_string(origin.place);
}

// join.json: the files and the fold's plan, for a program to run the join
// (run-dask.py). Its layout is a stable format, docs/scale-out.md.
constexpr int plan_format_version = 1;

std::string plan_json(const std::vector<exported>& relations, const fold_plan& plan) {
  std::string json = "{\n  \"format\": \"natjoin export plan\",\n  \"version\": " +
                     std::to_string(plan_format_version) + ",\n  \"files\": [";
  for (std::size_t at = 0; at < relations.size(); ++at) {
    const exported& relation = relations[at];
    std::vector<std::string> attributes;
    for (const auto& [attribute, type] : relation.attributes) {
      attributes.push_back("{\"name\": " + json_string(attribute) +
                           ", \"type\": " + json_string(type) + "}");
    }
    json += (at == 0 ? "\n    {" : ",\n    {") + std::string("\"relation\": ") +
            json_string(relation.name) + ", \"file\": " + json_string(relation.file) +
            ", \"table\": " + json_string(relation.table) +
            ", \"columns\": " + std::to_string(relation.attributes.size() + 1) +
            ", \"position\": " + json_string(relation.position) +
            (relation.multiline ? ", \"multiline\": true" : "") + ",\n     \"attributes\": [" +
            joined(attributes, ", ") + "]}";
  }
  json += "\n  ],\n  \"steps\": [";
  std::vector<std::string> order;
  for (std::size_t at = 0; at < plan.steps.size(); ++at) {
    const fold_plan::step& step = plan.steps[at];
    std::vector<std::string> on;
    for (const fold_plan::match& pair : step.on) {
      on.push_back("{\"name\": " + json_string(pair.name) + ", \"left\": {" +
                   json_origin(pair.left) + "}, \"right\": " + std::to_string(pair.right_place) +
                   "}");
    }
    json += (at == 0 ? "\n    {" : ",\n    {") + std::string("\"file\": ") +
            std::to_string(step.relation) +
            ", \"product\": " + (plan.is_product(at) ? "true" : "false") + ", \"on\": [" +
            joined(on, ", ") + "]}";
    order.push_back(std::to_string(step.relation));
  }
  json += "\n  ],\n  \"result\": [";
  auto attribute = plan.attributes.begin();
  for (std::size_t at = 0; at < plan.sources.size(); ++at, ++attribute) {
    json += (at == 0 ? "\n    {" : ",\n    {") + std::string("\"name\": ") +
            json_string(attribute->first) + ", \"type\": " + json_string(attribute->second) + ", " +
            json_origin(plan.sources[at]) + "}";
  }
  return json + "\n  ],\n  \"order\": [" + joined(order, ", ") + "]\n}\n";
}

// The columns c1, c2, ... of a relation's table, as text.
std::string text_columns(const exported& relation) {
  std::string columns;
  for (std::size_t place = 1; place <= relation.attributes.size(); ++place) {
    columns.append("c").append(std::to_string(place)).append(" TEXT, ");
  }
  return columns;
}

void write_text(const export_files& files, const std::string& name, std::string_view text) {
  std::unique_ptr<output_sink> sink = files.open(name);
  output_buffer out(*sink);
  out.append(text);
  out.flush();
  files.close(*sink);
}

}  // namespace

namespace {

// Writes `record`, the relation at `position` (from 1), as NN-NAME.csv: a
// header line of its attribute names in name order and the position column,
// then each row's values and its position. Notes in `findings` what its
// names and values hold; returns what the scripts need of it.
exported export_relation(const mytype& record, std::size_t position, const export_files& files,
                         export_findings& findings) {
  exported relation;
  relation.table = std::string("r").append(two_digits(position));
  relation.file =
      two_digits(position).append("-").append(file_name_part(record.name)).append(".csv");
  relation.name = record.name;
  relation.attributes = record.attributes;
  // The position column's name: one that no attribute has.
  std::string& position_name = relation.position;
  position_name = "position";
  while (record.attributes.contains(position_name)) position_name += '_';

  std::unique_ptr<output_sink> sink = files.open(relation.file);
  output_buffer out(*sink);
  std::vector<const text_column*> order;
  for (const auto& [attribute, values] : record.columns) {
    append_field(out, attribute);
    out.put(',');
    order.push_back(&values);
    note_text(findings, attribute);
    relation.multiline = relation.multiline || attribute.find('\n') != std::string_view::npos;
  }
  append_field(out, position_name);
  out.append("\r\n");
  const std::size_t rows = record.row_count();
  for (std::size_t row = 0; row < rows; ++row) {
    for (const text_column* values : order) {
      const std::string_view value = values->value_or_empty(row);
      append_field(out, value);
      out.put(',');
      note_text(findings, value);
      relation.multiline = relation.multiline || value.find('\n') != std::string_view::npos;
    }
    out.append(std::to_string(row + 1));
    out.append("\r\n");
  }
  out.flush();
  files.close(*sink);
  return relation;
}

// Each relation of an input in the text format exported as it is read, so
// that one relation at a time is held.
class export_visitor : public relation_visitor {
 public:
  explicit export_visitor(const export_files& files) : files_(files) {}

  void start(const mytype&, std::size_t) override {}
  bool input_ends_before(std::size_t) override { return true; }
  void relation(line_reader& in, std::size_t position) override {
    mytype record;
    record.read_relation(in);
    done.push_back(export_relation(record, position, files_, findings));
  }
  void finish(line_reader&) override {}

  std::vector<exported> done;
  export_findings findings;

 private:
  const export_files& files_;
};

// The loading part of each engine's script: one table a relation, its
// columns c1, c2, ... and p as text.
std::string sqlite_loads(const std::vector<exported>& done) {
  std::string text;
  for (const exported& relation : done) {
    text += "CREATE TABLE " + relation.table + " (" + text_columns(relation) + "p TEXT);\n";
    text += ".import --csv --skip 1 " + relation.file + " " + relation.table + "\n";
  }
  return text;
}

std::string postgres_loads(const std::vector<exported>& done) {
  std::string text;
  for (const exported& relation : done) {
    text += "CREATE TEMP TABLE " + relation.table + " (" + text_columns(relation) + "p TEXT);\n";
    text +=
        "\\copy " + relation.table + " FROM '" + relation.file + "' (FORMAT csv, HEADER true)\n";
  }
  return text;
}

std::string duckdb_loads(const std::vector<exported>& done) {
  std::string text;
  for (const exported& relation : done) {
    std::string types;
    for (std::size_t place = 1; place <= relation.attributes.size(); ++place) {
      types.append("'c").append(std::to_string(place)).append("': 'VARCHAR', ");
    }
    // The line end is named: DuckDB would otherwise take the first carriage
    // return for it, one quoted in a name of the header line included.
    text += "CREATE TABLE " + relation.table + " AS SELECT * FROM read_csv('" + relation.file +
            "', header = false, skip = 1, new_line = '\\r\\n', auto_detect = false, "
            "delim = ',', quote = '\"', "
            "escape = '\"', allow_quoted_nulls = false, columns = {" +
            types + "'p': 'VARCHAR'});\n";
  }
  return text;
}

// join.sql, the run scripts of SQLite, DuckDB and PostgreSQL, join.json and
// run-dask.py, all from one plan of the fold.
void write_scripts(const export_files& files, const std::vector<exported>& done) {
  std::vector<const attribute_map*> attributes;
  for (const exported& relation : done) attributes.push_back(&relation.attributes);
  const fold_plan plan = plan_fold(attributes);
  const query_parts parts = fold_query(done, plan);
  write_text(files, "join.sql",
             "-- The natural join of the relations exported by natjoin --export, in plain SQL:\n"
             "-- the result's columns in name order, its rows in natjoin's order. Tables r01,\n"
             "-- r02, ... hold the files 01-*.csv, 02-*.csv, ... as text: columns c1, c2, ... in\n"
             "-- the order of the files' header lines, and p, the row's position from 1.\n" +
                 stages_text(parts) + plain_query(parts) + ";\n");

  std::string sqlite =
      "-- Loads the exported relations into SQLite as text, runs join.sql and writes\n"
      "-- result.csv. Run it from this directory: sqlite3 :memory: < run-sqlite.sql\n" +
      sqlite_loads(done);
  // SQLite writes no header line for a result without rows: the header goes
  // first, as a row of its own.
  sqlite += ".headers off\n.mode csv\n.output result.csv\n";
  if (!parts.names.empty()) sqlite += header_row(parts) + ";\n";
  sqlite += ".read join.sql\n.output stdout\n";
  write_text(files, "run-sqlite.sql", sqlite);

  std::string duckdb =
      "-- Loads the exported relations into DuckDB as text, runs the query of join.sql and\n"
      "-- writes result.csv. Run it from this directory, whole (one run call of DuckDB's\n"
      "-- node API, or piped into the DuckDB CLI).\n" +
      duckdb_loads(done);
  duckdb +=
      "-- The query of join.sql, with the header line as its first row (DuckDB's names\n"
      "-- ignore case, so its own header line would rename one of \"b\" and \"B\").\n";
  duckdb += stages_text(parts);
  duckdb +=
      "COPY (\n" + duckdb_query(parts) + "\n) TO 'result.csv' (HEADER false, DELIMITER ',');\n";
  write_text(files, "run-duckdb.sql", duckdb);

  std::string postgres =
      "-- Loads the exported relations into PostgreSQL as text, runs the query of join.sql\n"
      "-- and writes result.csv. Run it from this directory against an empty database:\n"
      "-- psql -v ON_ERROR_STOP=1 -f run-postgres.sql (bytes that are not UTF-8 need a\n"
      "-- database made with initdb -E SQL_ASCII --locale=C).\n" +
      postgres_loads(done);
  postgres +=
      "-- The query of join.sql, with the header line as its first row (PostgreSQL\n"
      "-- refuses the empty name \"\").\n";
  postgres += stages_text(parts);
  postgres += postgres_query(parts);
  write_text(files, "run-postgres.sql", postgres);

  write_text(files, "join.json", plan_json(done, plan));
  write_text(files, "run-dask.py", run_dask_py);
}

}  // namespace

export_findings export_relations(const input_bytes& input, const export_files& files) {
  line_reader in(input);
  export_visitor visitor(files);
  walk_relations(in, visitor);
  write_scripts(files, visitor.done);
  return visitor.findings;
}

export_findings export_relations(const std::vector<mytype>& relations, const export_files& files) {
  export_findings findings;
  std::vector<exported> done;
  done.reserve(relations.size());
  for (std::size_t at = 0; at < relations.size(); ++at) {
    done.push_back(export_relation(relations[at], at + 1, files, findings));
  }
  write_scripts(files, done);
  return findings;
}

}  // namespace natjoin
