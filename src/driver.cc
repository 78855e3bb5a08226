/*
 * Joins the relations of one input from first to last, and writes either the joined result (run)
 * or a line of text on each step (explain). Both take the number of relations from the command,
 * pass over a line, and fold each further relation into a running result that starts from the
 * first. Intermediate joins are built, while a last relation with columns is joined straight into
 * the output or only counted. One pool serves the joins of a call, and the buffered output is
 * flushed before a normal return.
 */
#include "driver.h"

#include <cstdint>
#include <string>
#include <vector>

#include "line_reader.h"
#include "mytype.h"
#include "text_format.h"
#include "workers.h"

namespace natjoin {

void run(std::string_view input, std::shared_ptr<const void> storage, output_sink& sink,
         bool padded, std::size_t threads) {
  // Made before anything is read or written, so a thread that cannot be started throws with no
  // output begun.
  workers pool(threads);
  run(input, std::move(storage), sink, padded, pool);
}

void run(std::string_view input, std::shared_ptr<const void> storage, output_sink& sink,
         bool padded, workers& pool) {
  line_reader in(input, std::move(storage), padded);
  output_buffer out(sink);
  mytype first;
  mytype second;
  mytype running;

  first.read_command(in);
  first.write_command(out);
  // The command text never changes, so the count is taken once.
  const std::size_t relations = first.comma(first.command()) + 1;
  first.read_line(in);  // the second line, which nothing uses
  first.read_and_write_relation(in, out);
  // second is still empty here, so the running result starts from the first relation alone.
  running = first.join(second);
  // From here on only the running result needs the first relation.
  first.clear();

  for (std::size_t position = 2; position <= relations; ++position) {
    second.read_and_write_relation(in, out);
    // A relation without columns leaves the running result as it is, so the
    // join is skipped: a command line promising millions of missing
    // relations stays linear.
    if (!second.columns.empty()) {
      if (position == relations) {
        // The last join is written as its rows are found, never built.
        running.write_join(second, out, pool);
        out.flush();
        return;
      }
      // Both operands are given up to the join: running is assigned anew, and second is cleared
      // below before the next read.
      running = std::move(running).join(std::move(second), pool);
    }
    second.clear();
  }
  // Reached when there is a single relation, or when the last one has no columns and so left the
  // running result to be written as it stands.
  running.write_relation(out);
  out.flush();
}

namespace {

void append_number(output_buffer& out, std::uint64_t number) {
  out.append(std::to_string(number));
}

// Only a count of 1 takes the singular: "0 rows", "1 row", "2 rows".
void append_count(output_buffer& out, std::uint64_t count, std::string_view one,
                  std::string_view many) {
  append_number(out, count);
  out.put(' ');
  out.append(count == 1 ? one : many);
}

void append_names(output_buffer& out, const std::vector<std::string_view>& names,
                  std::string_view when_none) {
  if (names.empty()) return out.append(when_none);
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (index > 0) out.append(", ");
    out.append(names[index]);
  }
}

// relation 2 of 3 "S": 2 attributes, 3 rows
void describe(output_buffer& out, std::size_t position, std::size_t relations,
              const mytype& relation) {
  // Ends without a line end, because explain() goes on with the same line.
  out.append("relation ");
  append_number(out, position);
  out.append(" of ");
  append_number(out, relations);
  out.append(" \"");
  out.append(relation.name);
  out.append("\": ");
  if (relation.attributes.empty()) {
    out.append("no attributes");
  } else {
    append_count(out, relation.attributes.size(), "attribute", "attributes");
  }
  out.append(", ");
  append_count(out, relation.row_count(), "row", "rows");
}

}  // namespace

void explain(std::string_view input, std::shared_ptr<const void> storage, output_sink& sink,
             bool padded, std::size_t threads) {
  workers pool(threads);
  explain(input, std::move(storage), sink, padded, pool);
}

// Repeats run()'s rules for skipping, joining and the last relation, so a change to either must be
// made in both.
void explain(std::string_view input, std::shared_ptr<const void> storage, output_sink& sink,
             bool padded, workers& pool) {
  line_reader in(input, std::move(storage), padded);
  output_buffer out(sink);
  mytype first;
  mytype second;
  mytype running;

  first.read_command(in);
  const std::size_t relations = first.comma(first.command()) + 1;
  first.read_line(in);
  first.read_relation(in);
  describe(out, 1, relations, first);
  running = first.join(second);
  first.clear();
  // Kept apart from running, which the last join leaves unbuilt: after it, only these two hold the
  // result's size.
  std::uint64_t result_rows = running.row_count();
  std::size_t result_attributes = running.attributes.size();
  out.append("; starts the result: ");
  append_count(out, result_rows, "row", "rows");
  out.append(line_end);

  for (std::size_t position = 2; position <= relations; ++position) {
    second.read_relation(in);
    describe(out, position, relations, second);
    const bool last = position == relations;
    if (second.columns.empty()) {
      out.append("; takes no part: the result keeps ");
      append_count(out, result_rows, "row", "rows");
    } else {
      if (running.columns.empty()) {
        out.append("; the result has no attributes, so this relation becomes it");
      } else {
        // Asked before the join, which moves both relations away.
        const mytype::shared_names shared = running.shared_attributes(second);
        out.append("; joins on: ");
        append_names(out, shared.common, "none: product");
        out.append("; different type texts: ");
        append_names(out, shared.differing, "none");
        // A shared name counts once, whether its type texts agree or differ: 3 and 4 attributes
        // with one common and one differing give 3 + 4 - 1 - 1 = 5.
        result_attributes = running.attributes.size() + second.attributes.size() -
                            shared.common.size() - shared.differing.size();
      }
      if (last) {
        // Counted, not built: a result of billions of rows costs one pass.
        result_rows = running.count_join(second, pool);
        // With no columns in the running result the sum above was skipped, and the result has just
        // this relation's attributes.
        if (running.columns.empty()) result_attributes = second.attributes.size();
      } else {
        running = std::move(running).join(std::move(second), pool);
        result_rows = running.row_count();
        result_attributes = running.attributes.size();
      }
      out.append("; gives ");
      append_count(out, result_rows, "row", "rows");
    }
    out.append(line_end);
    second.clear();
  }
  out.append("result: ");
  if (result_attributes == 0) {
    out.append("no attributes");
  } else {
    append_count(out, result_attributes, "attribute", "attributes");
  }
  out.append(", ");
  append_count(out, result_rows, "row", "rows");
  out.append(line_end);
  out.flush();
}

std::string run_to_string(std::string input, bool explaining, std::size_t threads,
                          work_grain grain) {
  workers pool(threads, grain);
  // Taken before the padding goes on, so that the view below ends at the input's last byte while
  // the zero bytes stay readable behind it.
  const std::size_t size = input.size();
  input.append(input_padding, '\0');
  const auto text = std::make_shared<const std::string>(std::move(input));
  string_sink sink;
  // Viewed only after the move into shared storage, since a moved string's bytes may sit at
  // another address.
  const std::string_view bytes = std::string_view(*text).substr(0, size);
  if (explaining) {
    explain(bytes, text, sink, true, pool);
  } else {
    run(bytes, text, sink, true, pool);
  }
  // The move is spelled out because a member of a local object is not moved by a plain return.
  return std::move(sink.text);
}

}  // namespace natjoin
