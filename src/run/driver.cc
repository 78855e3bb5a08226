#include "run/driver.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/memory_plan.h"
#include "common/progress.h"
#include "common/workers.h"
#include "format/line_reader.h"
#include "format/mytype.h"
#include "format/text_format.h"
#include "join/join.h"
#include "join/join_table.h"
#include "join/plan.h"
#include "os/memory_ledger.h"
#include "run/check.h"
#include "run/walk.h"
#include "spill/spill.h"

namespace natjoin {

namespace {

// A relation just read, or the running result: its name and attributes in
// `memory` always, its rows there too or, once they outgrew their share of
// the budget, on disk.
struct operand {
  mytype memory;
  std::optional<spilled_relation> disk;

  bool on_disk() const { return disk.has_value(); }
  bool has_columns() const { return on_disk() || !memory.columns.empty(); }
  std::uint64_t rows() const { return on_disk() ? disk->row_count : memory.row_count(); }
  void clear() {
    memory.clear();
    disk.reset();
  }
};

// The fold of the relations, each step in memory when it fits the budget and
// on disk otherwise.
class fold {
 public:
  // `input`: the bytes every value is cut from.
  fold(const memory_budget& budget, workers& pool, std::string_view input)
      : space_(budget, input), pool_(pool), ledger_base_(memory_ledger::shared().used()) {}

  spill_space& space() { return space_; }

  // Reads the next relation into `relation`, to be joined with `running`
  // (empty before the first relation), whose memory counts against the
  // relation's share. The second form writes it to `echo` as it goes.
  void read(line_reader& in, operand& relation, const operand& running, input_findings& findings) {
    read_with(in, relation, running, findings,
              [&](row_sink& rows) { relation.memory.read_relation(in, rows, findings); });
  }
  void read_and_echo(line_reader& in, output_buffer& echo, operand& relation,
                     const operand& running, input_findings& findings) {
    read_with(in, relation, running, findings, [&](row_sink& rows) {
      relation.memory.read_and_write_relation(in, echo, rows, findings);
    });
  }

  // `first` as the running result: the same rows, named "result".
  void start(operand& first, operand& running) {
    if (first.on_disk()) {
      running.disk = std::move(first.disk);
      running.disk->name = "result";
      running.memory.attributes = first.memory.attributes;
      running.memory.name = "result";
    } else {
      running.memory = first.memory.join(mytype());
    }
    first.clear();
  }

  // running = running joined with second.
  void join(operand& running, operand& second) {
    if (!second.has_columns()) return;
    if (!running.has_columns()) return start(second, running);
    if (in_memory(running, second)) {
      // second is copied (its columns shared), and running is as it was
      // when the join does not fit.
      if (std::optional<mytype> joined =
              join_handing_over(running.memory, second.memory, pool_, spare_bytes())) {
        running.memory = std::move(*joined);
        return;
      }
    }
    spilled_relation result = spill_join(space_, to_disk(running), to_disk(second), pool_);
    running.clear();
    running.memory.name = "result";
    running.memory.attributes = result.attributes;
    running.disk = std::move(result);
  }

  // Writes the join of running and second as "result", in `format`.
  void write_join(operand& running, operand& second, output_buffer& out, table_format format) {
    if (!second.has_columns()) return write(running, out, format);
    run_progress::shared().step(run_step::writing);
    if (!running.has_columns()) {
      start(second, running);
      return write(running, out, format);
    }
    if (in_memory(running, second)) {
      // Nothing is written when it does not fit.
      if (write_join_within(running.memory, second.memory, out, pool_, spare_bytes(), format)) {
        return;
      }
    }
    spill_write_join(space_, to_disk(running), to_disk(second), out, pool_, format);
  }

  // The rows of the join of running and second.
  std::uint64_t count_join(operand& running, operand& second) {
    if (!second.has_columns()) return running.rows();
    if (!running.has_columns()) return second.rows();
    if (fits_count(running, second))
      return natjoin::count_join(running.memory, second.memory, pool_);
    return spill_count_join(space_, to_disk(running), to_disk(second), pool_);
  }

  // Writes the running result as "result", in `format`.
  void write(operand& running, output_buffer& out, table_format format) {
    run_progress::shared().step(run_step::writing);
    if (running.on_disk()) {
      write_spilled(space_, *running.disk, "result", out, format);
    } else {
      write_relation_as(out, "result", running.memory.attributes, running.memory.columns, format);
    }
    run_progress::shared().rows_written(running.rows());
  }

 private:
  // Reads a relation by `reading` (given the sink its rows go to), then
  // notes the names it shares with `running` under other type texts.
  template <typename reading_function>
  void read_with(line_reader& in, operand& relation, const operand& running,
                 input_findings& findings, reading_function&& reading) {
    const std::uint64_t working = space_.working_bytes();
    // What the ledger holds is the running result's columns.
    const std::uint64_t held = held_bytes();
    // Rows that go to disk go straight into the partitions of the join with
    // the running result.
    static const attribute_map none;
    const attribute_map& joined_with = running.has_columns() ? running.memory.attributes : none;
    row_spill spill(space_, memory_plan::relation_rows.of(working > held ? working - held : 0),
                    joined_with, pool_);
    reading(spill);
    if (findings.noting()) {
      note_differing_types(findings, joined_with, relation.memory.attributes);
    }
    if (spill.started()) relation.disk = spill.finish(relation.memory);
    run_progress::shared().input_read(in.position());
  }

  // The bytes the run's structures hold now: between steps, the columns of
  // the operands in memory. Asked of the ledger, it costs the same whatever
  // the number of attributes.
  std::uint64_t held_bytes() const {
    const std::uint64_t used = memory_ledger::shared().used();
    return used > ledger_base_ ? used - ledger_base_ : 0;
  }
  // The bytes of the working memory not held: what a step in memory may
  // take for its table, matches, result and pieces. The join asks for its
  // structures' sizes itself, with the functions that size them.
  std::uint64_t spare_bytes() const {
    const std::uint64_t working = space_.working_bytes();
    const std::uint64_t held = held_bytes();
    return working > held ? working - held : 0;
  }
  // Whether a step may be tried in memory: both operands are there (and the
  // knob for tests does not send every join to disk).
  bool in_memory(const operand& left, const operand& right) const {
    return !left.on_disk() && !right.on_disk() && !space_.budget().spills_everything();
  }
  // Whether counting the join in memory fits: its table besides what is
  // held (the count keeps nothing per left row).
  bool fits_count(const operand& left, const operand& right) const {
    return in_memory(left, right) &&
           join_table_bytes(static_cast<std::size_t>(right.rows()), pool_.grain()) <= spare_bytes();
  }
  spilled_relation& to_disk(operand& relation) {
    if (!relation.on_disk()) relation.disk = spill_relation(space_, relation.memory);
    return *relation.disk;
  }

  spill_space space_;
  workers& pool_;
  std::uint64_t ledger_base_;
};

}  // namespace

namespace {

// The run: each relation echoed as it is read (unless only the result is
// written) and folded into the running result; the last join written as its
// rows are found, never built.
class run_visitor : public relation_visitor {
 public:
  run_visitor(fold& steps, output_buffer& out, input_findings& findings, const output_form& form)
      : steps_(steps),
        out_(out),
        echoing_(form.whole()),
        format_(form.format),
        findings_(findings) {}

  void start(const mytype& first, std::size_t relations) override {
    relations_ = relations;
    if (echoing_) first.write_command(out_);
    findings_.note_second_line(first.line);
  }
  bool input_ends_before(std::size_t position) override {
    note_missing_relations(findings_, position - 1, relations_);
    missing_noted_ = true;
    return true;
  }
  void relation(line_reader& in, std::size_t position) override {
    const bool last = position == relations_;
    if (position == 1) {
      operand relation;
      read(in, relation);
      if (last) note_end(in);
      steps_.start(relation, running_);
      if (last) write_result();
      return;
    }
    read(in, second_);
    if (last) note_end(in);
    // A relation without columns leaves the running result as it is, so the
    // join is skipped: a command line promising millions of missing
    // relations stays linear.
    if (second_.has_columns()) {
      if (last) {
        // The last join is written as its rows are found, never built.
        steps_.write_join(running_, second_, out_, format_);
        written_ = true;
        return;
      }
      run_progress::shared().step(run_step::joining, position, relations_);
      steps_.join(running_, second_);
    }
    second_.clear();
    if (last) write_result();
  }
  void finish(line_reader&) override {}

 private:
  // Reads the next relation, written back as it is read when the whole
  // output is written.
  void read(line_reader& in, operand& relation) {
    if (echoing_) {
      steps_.read_and_echo(in, out_, relation, running_, findings_);
    } else {
      steps_.read(in, relation, running_, findings_);
    }
  }
  void note_end(line_reader& in) {
    if (!missing_noted_) findings_.note_text_after(in, relations_);
  }
  void write_result() {
    if (!written_) steps_.write(running_, out_, format_);
    written_ = true;
  }

  fold& steps_;
  output_buffer& out_;
  bool echoing_;
  table_format format_;
  input_findings& findings_;
  std::size_t relations_ = 0;
  bool missing_noted_ = false;
  bool written_ = false;
  operand second_;
  operand running_;
};

}  // namespace

void run(const input_bytes& input, output_sink& sink, workers& pool, const memory_budget& budget,
         input_findings& findings, const output_form& form) {
  line_reader in(input);
  output_buffer out(sink);
  fold steps(budget, pool, input.view());
  run_progress::shared().start(input.view().size());
  run_visitor visitor(steps, out, findings, form);
  walk_relations(in, visitor);
  out.flush();
}

void run(const input_bytes& input, output_sink& sink, workers& pool, const memory_budget& budget) {
  input_findings none(findings_kept::none);
  run(input, sink, pool, budget, none);
}

namespace {

void append_number(output_buffer& out, std::uint64_t number) { out.append(std::to_string(number)); }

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
              const operand& relation) {
  out.append("relation ");
  append_number(out, position);
  out.append(" of ");
  append_number(out, relations);
  out.append(" \"");
  out.append(relation.memory.name);
  out.append("\": ");
  if (relation.memory.attributes.empty()) {
    out.append("no attributes");
  } else {
    append_count(out, relation.memory.attributes.size(), "attribute", "attributes");
  }
  out.append(", ");
  append_count(out, relation.rows(), "row", "rows");
}

// "; spills N bytes to disk" for a step that wrote to temporary files.
void describe_spill(output_buffer& out, std::uint64_t bytes) {
  if (bytes == 0) return;
  out.append("; spills ");
  append_count(out, bytes, "byte", "bytes");
  out.append(" to disk");
}

}  // namespace

namespace {

// --explain: each relation described as it is read and folded, the last join
// counted, not built: a result of billions of rows costs one pass.
class explain_visitor : public relation_visitor {
 public:
  explain_visitor(fold& steps, output_buffer& out) : steps_(steps), out_(out) {}

  void start(const mytype&, std::size_t relations) override { relations_ = relations; }
  bool input_ends_before(std::size_t) override { return true; }
  void relation(line_reader& in, std::size_t position) override {
    const std::uint64_t written_before = steps_.space().bytes_written();
    steps_.read(in, second_, running_, none_);
    describe_step(position, written_before);
  }
  void finish(line_reader&) override { describe_result(); }

  // Relation `position`, given as it was read, and its step.
  void relation(mytype relation, std::size_t position) {
    const std::uint64_t written_before = steps_.space().bytes_written();
    second_.memory = std::move(relation);
    describe_step(position, written_before);
  }
  void describe_result() {
    out_.append("result: ");
    if (result_attributes_ == 0) {
      out_.append("no attributes");
    } else {
      append_count(out_, result_attributes_, "attribute", "attributes");
    }
    out_.append(", ");
    append_count(out_, result_rows_, "row", "rows");
    out_.append(line_end);
  }

 private:
  // Describes relation `position`, read into second_, and folds it in;
  // what the step wrote to disk is counted from `written_before` on.
  void describe_step(std::size_t position, std::uint64_t written_before) {
    if (position == 1) return first(written_before);
    describe(out_, position, relations_, second_);
    if (!second_.has_columns()) {
      out_.append("; takes no part: the result keeps ");
      append_count(out_, result_rows_, "row", "rows");
    } else {
      join(position);
    }
    describe_spill(out_, steps_.space().bytes_written() - written_before);
    out_.append(line_end);
    second_.clear();
  }
  void first(std::uint64_t written_before) {
    describe(out_, 1, relations_, second_);
    steps_.start(second_, running_);
    result_rows_ = running_.rows();
    result_attributes_ = running_.memory.attributes.size();
    out_.append("; starts the result: ");
    append_count(out_, result_rows_, "row", "rows");
    describe_spill(out_, steps_.space().bytes_written() - written_before);
    out_.append(line_end);
  }
  // The step that joins relation `position`, read into second_.
  void join(std::size_t position) {
    if (!running_.has_columns()) {
      out_.append("; the result has no attributes, so this relation becomes it");
    } else {
      const shared_names shared =
          find_shared_names(running_.memory.attributes, second_.memory.attributes);
      out_.append("; joins on: ");
      append_names(out_, shared.common, "none: product");
      out_.append("; different type texts: ");
      append_names(out_, shared.differing, "none");
      result_attributes_ = shared.result_attributes;
    }
    run_progress::shared().step(run_step::joining, position, relations_);
    if (position == relations_) {
      // Counted, not built.
      if (!running_.has_columns()) result_attributes_ = second_.memory.attributes.size();
      result_rows_ = steps_.count_join(running_, second_);
    } else {
      steps_.join(running_, second_);
      result_rows_ = running_.rows();
      result_attributes_ = running_.memory.attributes.size();
    }
    out_.append("; gives ");
    append_count(out_, result_rows_, "row", "rows");
  }

  fold& steps_;
  output_buffer& out_;
  std::size_t relations_ = 0;
  std::uint64_t result_rows_ = 0;
  std::size_t result_attributes_ = 0;
  // --explain judges nothing: the run and --check do.
  input_findings none_{findings_kept::none};
  operand second_;
  operand running_;
};

}  // namespace

void explain(const input_bytes& input, output_sink& sink, workers& pool,
             const memory_budget& budget) {
  line_reader in(input);
  output_buffer out(sink);
  fold steps(budget, pool, input.view());
  run_progress::shared().start(input.view().size());
  explain_visitor visitor(steps, out);
  walk_relations(in, visitor);
  out.flush();
}

void explain_relations(std::vector<mytype> relations, output_sink& sink, workers& pool,
                       const memory_budget& budget) {
  output_buffer out(sink);
  fold steps(budget, pool, {});
  explain_visitor visitor(steps, out);
  visitor.start(mytype(), relations.size());
  for (std::size_t at = 0; at < relations.size(); ++at) {
    run_progress::shared().step(run_step::reading, at + 1, relations.size());
    visitor.relation(std::move(relations[at]), at + 1);
  }
  visitor.describe_result();
  out.flush();
}

namespace {

// What `describe` writes for a run over `input`, held as the tool holds an
// input, with its padding: the run's output, or --explain's description.
template <typename describe_function>
std::string run_in_memory(std::string input, std::size_t threads, work_grain grain,
                          describe_function&& describe) {
  workers pool(threads, grain);
  string_sink sink;
  describe(input_bytes::copy_of(std::move(input)), sink, pool);
  return std::move(sink.text);
}

}  // namespace

std::string run_to_string(std::string input, std::size_t threads, work_grain grain,
                          const memory_budget& budget) {
  return form_to_string(std::move(input), {}, threads, grain, budget);
}

std::string form_to_string(std::string input, const output_form& form, std::size_t threads,
                           work_grain grain, const memory_budget& budget) {
  return run_in_memory(std::move(input), threads, grain,
                       [&](const input_bytes& bytes, output_sink& sink, workers& pool) {
                         input_findings none(findings_kept::none);
                         run(bytes, sink, pool, budget, none, form);
                       });
}

std::string explain_to_string(std::string input, std::size_t threads, work_grain grain,
                              const memory_budget& budget) {
  return run_in_memory(std::move(input), threads, grain,
                       [&](const input_bytes& bytes, output_sink& sink, workers& pool) {
                         explain(bytes, sink, pool, budget);
                       });
}

}  // namespace natjoin
