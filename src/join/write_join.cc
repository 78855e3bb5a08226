// Writing the natural join in memory as its rows are found, never built:
// in numbered pieces formatted on every thread and written in order
// (ordered_writer), so that the result costs no memory however many rows it
// has, and the bytes are the same for every number of threads.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "common/memory_plan.h"
#include "common/progress.h"
#include "common/row_count.h"
#include "common/workers.h"
#include "format/mytype.h"
#include "format/text_format.h"
#include "join/hash_join.h"
#include "join/join.h"
#include "join/join_table.h"
#include "join/ordered_output.h"
#include "os/large_allocator.h"

namespace natjoin {

namespace {

// Every left row with every right row, in pieces formatted on every thread
// and written in order.
void write_product(const join_keys& keys, const join_sources& plan, output_buffer& out,
                   workers& threads, std::uint64_t spare, std::uint64_t row_bytes,
                   table_format format) {
  const writing_plan writing =
      writing_plan::within(spare, threads.size(), threads.grain().piece_rows, row_bytes);
  const std::uint64_t piece_rows = writing.piece_rows;
  const std::uint64_t total = multiply_rows(keys.left_rows, keys.right_rows);
  const std::uint64_t pieces = (total + piece_rows - 1) / piece_rows;
  run_progress::shared().result_rows(total);
  ordered_writer writer(threads, out, writing);
  writer.write(pieces, [&](std::uint64_t piece, auto& buffer) {
    const std::uint64_t begin = piece * piece_rows;
    const std::uint64_t end = std::min(total, begin + piece_rows);
    auto left_row = static_cast<std::size_t>(begin / keys.right_rows);
    auto right_row = static_cast<std::size_t>(begin % keys.right_rows);
    for (std::uint64_t at = begin; at < end; ++at) {
      write_row(plan, left_row, right_row, buffer, format);
      if (++right_row == keys.right_rows) {
        right_row = 0;
        ++left_row;
      }
    }
    run_progress::shared().rows_written(end - begin);
  });
  writer.finish();
}

// The left rows go in rounds: each round's rows are probed on every thread,
// and its result rows are then cut into pieces, formatted on every thread and
// written in order. A round's memory is a few bytes per left row, however
// many result rows it gives.
template <typename groups_type>
void write_rounds(const groups_type& groups, const join_keys& keys, const join_sources& plan,
                  output_buffer& out, workers& threads, std::uint64_t spare,
                  std::uint64_t row_bytes, std::uint64_t round_row_bytes, table_format format) {
  using index = typename groups_type::index_type;
  const std::size_t probe_rows = threads.grain().probe_rows;
  // A share of what is spare for the rounds' arrays, the rest for the
  // pieces; a round is at least one probe task's rows.
  const std::size_t round_rows = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      memory_plan::write_rounds.of(spare) / round_row_bytes, std::min(keys.left_rows, probe_rows),
      std::uint64_t{probe_rows} * 4 * pieces_per_thread * threads.size()));
  const std::size_t held_rows = std::min(round_rows, keys.left_rows);
  // The least round is counted in table_bytes already.
  const std::uint64_t round_bytes =
      (held_rows - std::min(keys.left_rows, probe_rows)) * round_row_bytes;
  const writing_plan writing = writing_plan::within(
      spare - std::min(spare, round_bytes), threads.size(), threads.grain().piece_rows, row_bytes);
  const std::uint64_t piece_rows = writing.piece_rows;
  large_array<index> match(held_rows);
  ordered_writer pieces_out(threads, out, writing);
  large_array<std::uint64_t> results_before(match.size() + 1);
  // The result rows of the rounds before; the total is known once the last
  // round is probed.
  std::uint64_t earlier = 0;
  for (std::size_t round = 0; round < keys.left_rows; round += round_rows) {
    const std::size_t rows = std::min(round_rows, keys.left_rows - round);
    threads.run((rows + probe_rows - 1) / probe_rows, [&](std::size_t morsel) {
      const std::size_t begin = round + morsel * probe_rows;
      probe(keys, groups, begin, std::min(round + rows, begin + probe_rows),
            [&](std::size_t left_row, index group) {
              match[left_row - round] = group;
              results_before[left_row - round + 1] =
                  group == groups.none ? 0 : groups.size_of(group);
            });
    });
    results_before[0] = 0;
    for (std::size_t at = 0; at < rows; ++at) results_before[at + 1] += results_before[at];
    const std::uint64_t total = results_before[rows];
    const std::uint64_t pieces = (total + piece_rows - 1) / piece_rows;
    if (round + rows == keys.left_rows) run_progress::shared().result_rows(earlier + total);
    earlier += total;
    pieces_out.write(pieces, [&](std::uint64_t piece, auto& buffer) {
      const std::uint64_t begin = piece * piece_rows;
      const std::uint64_t end = std::min(total, begin + piece_rows);
      // The left row whose result rows hold `begin`, and how far in.
      auto row = static_cast<std::size_t>(
          std::upper_bound(results_before.begin(), results_before.begin() + rows + 1, begin) -
          results_before.begin() - 1);
      auto member = static_cast<std::size_t>(begin - results_before[row]);
      row_writer<std::decay_t<decltype(buffer)>> writer(plan, buffer, format);
      for (std::uint64_t at = begin; at < end;) {
        const index group = match[row];
        const std::size_t size = group == groups.none ? 0 : groups.size_of(group);
        if (member < size) {
          const index* members = groups.rows_of(group);
          for (; member < size && at < end; ++member, ++at) {
            writer.add(round + row, members[member]);
          }
        }
        if (member == size) {
          ++row;
          member = 0;
        }
      }
      writer.write();
      run_progress::shared().rows_written(end - begin);
    });
  }
  pieces_out.finish();
}

}  // namespace

void write_relation_in_pieces(output_buffer& out, std::string_view name,
                              const attribute_map& attributes, const column_map& columns,
                              workers& threads, std::uint64_t most_bytes,
                              const table_layout& layout) {
  const table_format format = layout.format;
  write_table_start(out, name, attributes, layout);
  std::vector<const text_column*> by_name;
  for (const auto& [attribute, column] : columns) by_name.push_back(&column);
  const std::uint64_t rows = by_name.empty() ? 0 : by_name.front()->size();
  const std::vector<const text_column*> order =
      format == table_format::text || by_name.empty()
          ? by_name
          : in_written_order(by_name, written_places(attributes, layout));
  const bool delimited = format != table_format::text;
  std::vector<std::size_t> longest;
  for (const text_column* column : order) longest.push_back(column->longest());
  const std::uint64_t row_bytes = written_row_bytes(longest, format);
  const writing_plan plan =
      writing_plan::within(most_bytes, threads.size(), threads.grain().piece_rows, row_bytes);
  const std::uint64_t pieces = (rows + plan.piece_rows - 1) / plan.piece_rows;
  ordered_writer writer(threads, out, plan);
  writer.write(pieces, [&](std::uint64_t piece, auto& buffer) {
    const std::uint64_t begin = piece * plan.piece_rows;
    const std::uint64_t end = std::min(rows, begin + plan.piece_rows);
    if (delimited) return write_delimited_rows(buffer, order, format, begin, end);
    for (auto row = static_cast<std::size_t>(begin); row < end; ++row) {
      for (std::size_t place = 0; place < order.size(); ++place) {
        if (place > 0) buffer.put(value_separator);
        if (row < order[place]->size()) order[place]->write_value(row, buffer);
      }
      buffer.append(line_end);
    }
  });
  writer.finish();
  write_table_end(out, format);
}

void write_join(const mytype& left, const mytype& right, output_buffer& out, workers& threads) {
  write_join_within(left, right, out, threads, std::numeric_limits<std::uint64_t>::max());
}

bool write_join_within(const mytype& left, const mytype& right, output_buffer& out,
                       workers& threads, std::uint64_t most_bytes, const table_layout& layout) {
  if (right.columns.empty()) {
    write_relation_as(out, "result", left.attributes, left.columns, layout);
    return true;
  }
  if (left.columns.empty()) {
    write_relation_as(out, "result", right.attributes, right.columns, layout);
    return true;
  }

  const table_format format = layout.format;
  const join_keys keys(left, right);
  join_sources plan(keys, left, right);
  // Each row's fields are written in the order of the sources.
  plan.sources = in_written_order(plan.sources, written_places(plan.attributes, layout));
  // What every piece's rows take at most when written.
  std::vector<std::size_t> longest;
  for (const column_source& source : plan.sources) longest.push_back(source.values->longest());
  const std::uint64_t row_bytes = written_row_bytes(longest, format);
  // The table, and the arrays of a round of left rows (its matches and
  // where each one's result rows start): checked for the least round, one
  // probe task's rows, before anything is written.
  const std::size_t probe_rows = threads.grain().probe_rows;
  const std::uint64_t round_row_bytes = row_number_bytes(keys.right_rows) + sizeof(std::uint64_t);
  std::uint64_t table_bytes = 0;
  if (!keys.is_product() && !plan.sources.empty()) {
    table_bytes = join_table_bytes(keys.right_rows, threads.grain()) +
                  std::min(keys.left_rows, probe_rows) * round_row_bytes;
  }
  if (table_bytes > most_bytes) return false;
  const std::uint64_t spare = most_bytes - table_bytes;
  write_table_start(out, "result", plan.attributes, layout);
  if (plan.sources.empty()) {
    // Operands with columns but no attributes: a result without columns.
  } else if (keys.is_product()) {
    write_product(keys, plan, out, threads, spare, row_bytes, format);
  } else {
    with_groups(keys, threads, [&](const auto& groups) {
      write_rounds(groups, keys, plan, out, threads, spare, row_bytes, round_row_bytes, format);
    });
  }
  write_table_end(out, format);
  return true;
}

}  // namespace natjoin
