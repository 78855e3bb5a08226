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
#include "run/fold.h"
#include "run/walk.h"
#include "spill/spill.h"

namespace natjoin {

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
      watch(relation);
      if (last) note_end(in);
      steps_.start(relation, running_);
      if (last) write_result();
      return;
    }
    read(in, second_);
    watch(second_);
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
  // Notes what the relation just read shows in the fold (run/check.h),
  // before it is joined: a product's rows are known once the joins the
  // running result holds back are made.
  void watch(operand& relation) {
    if (!findings_.noting()) return;
    watch_.relation(findings_, findings_.header_line(), relation.memory.name,
                    relation.memory.attributes, relation.rows(), running_.memory.attributes,
                    [&] { return std::optional<std::uint64_t>(steps_.rows_of(running_)); });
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
  fold_watch watch_;
};

}  // namespace

void run(const input_bytes& input, output_sink& sink, workers& pool, const memory_budget& budget,
         input_findings& findings, const output_form& form) {
  line_reader in(input);
  output_buffer out(sink);
  // The relations echoed from the input are written while the next ones
  // are read, when there are threads to spare.
  if (pool.size() > 1) out.write_behind();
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

// "a", "", "b c": each name between double quotes, as relation names are.
void append_quoted_names(output_buffer& out, const std::vector<std::string_view>& names,
                         std::string_view when_none) {
  if (names.empty()) return out.append(when_none);
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (index > 0) out.append(", ");
    out.put('"');
    out.append(names[index]);
    out.put('"');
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
  // `typed`: the relations have type texts (the text format), so the names
  // under different ones are listed; else (CSV or TSV files, whose every
  // type text is empty) they are not, and names are quoted, since a header
  // may hold an empty name or one with ", ".
  explain_visitor(fold& steps, output_buffer& out, bool typed = true)
      : steps_(steps), out_(out), typed_(typed) {}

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
      if (typed_) {
        append_names(out_, shared.common, "none: product");
        out_.append("; different type texts: ");
        append_names(out_, shared.differing, "none");
      } else {
        append_quoted_names(out_, shared.common, "none: product");
      }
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
  bool typed_;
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
  fold steps(budget, pool, input.view(), whole_values::kept, spilled_steps::one_at_a_time);
  run_progress::shared().start(input.view().size());
  explain_visitor visitor(steps, out);
  walk_relations(in, visitor);
  out.flush();
}

void explain_relations(std::vector<mytype> relations, output_sink& sink, workers& pool,
                       const memory_budget& budget) {
  output_buffer out(sink);
  // Their values stay where they are for the whole description.
  fold steps(budget, pool, {}, whole_values::placed, spilled_steps::one_at_a_time);
  explain_visitor visitor(steps, out, false);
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
