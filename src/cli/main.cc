// natjoin INPUT [OUTPUT]: echoes the relations of INPUT and their natural
// join into OUTPUT, or standard output. Maps arguments, files and failures
// to messages and exit statuses; the run itself is natjoin::run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/export.h"
#include "cli/options.h"
#include "cli/progress_line.h"
#include "common/progress.h"
#include "common/row_count.h"
#include "common/workers.h"
#include "format/csv_reader.h"
#include "join/plan.h"
#include "os/files.h"
#include "os/memory.h"
#include "os/shell_word.h"
#include "os/temp_dir.h"
#include "os/terminal.h"
#include "run/check.h"
#include "run/csv_run.h"
#include "run/driver.h"
#include "spill/spill.h"

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr int exit_check_trouble = 2;

// The status of a run that failed. --check, as grep and diff do, keeps 1 for
// its finding (a line listed) and ends with 2 on trouble (a file that cannot
// be read, memory).
int failure_status(const natjoin::settings& options) {
  return options.mode == natjoin::run_mode::check ? exit_check_trouble : exit_failure;
}

void report(const char* what) {
  std::fputs("natjoin: ", stderr);
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
}

// Writes `text` to standard output: 0, or 1 with the message when the write
// fails (a full disk, a closed pipe).
int print_to_standard_output(const char* text) {
  try {
    natjoin::standard_output out;
    out.write(text);
  } catch (const natjoin::file_error& error) {
    report(error.what());
    return exit_failure;
  }
  return 0;
}

// The default budget: 80 % of the memory the process may use, the rest left
// for what the ledger does not count (the threads' stacks, the heap's small
// blocks, the C library's own).
std::uint64_t default_budget() { return natjoin::usable_memory() / 5 * 4; }

// The budget of a run whose input is in place: a default one lowered to what
// the limits on this process leave now that the input is mapped or read (a
// mapped input is outside the ledger, but within a limit on address space);
// a --memory-limit given is the user's.
natjoin::memory_budget budget_after_input(const natjoin::settings& options) {
  natjoin::memory_budget budget = options.budget;
  if (!options.budget_given) budget.bytes = std::min(budget.bytes, default_budget());
  return budget;
}

// A stream's size is known only once it is read: until then the progress
// line shows the bytes that came.
void note_read(std::uint64_t bytes) { natjoin::run_progress::shared().input_read(bytes); }

// INPUT as read_input_file gives it. A stream is held in memory up to an
// eighth of the budget, and at most 16 MiB, and goes on into the temporary
// directory past that: its bytes are then the page cache's, as a regular
// file's are, and the budget is left to the run.
natjoin::input_file read_input(const natjoin::settings& options, std::string_view path) {
  constexpr std::uint64_t most_stream_memory = std::uint64_t{16} << 20;
  const natjoin::stream_spill spill{std::min(options.budget.bytes / 8, most_stream_memory),
                                    options.budget.temp_parent};
  return natjoin::read_input_file(std::string(path), note_read, spill);
}
natjoin::input_file read_input(const natjoin::settings& options) {
  return read_input(options, options.paths[0]);
}

// --export DIR: `exporting` writes each file through what it is given, a
// new file of DIR that is none of `inputs`; DIR is written beside and
// renamed into place once every file is there: whole or not at all. Then
// the warnings about what other engines take otherwise.
int export_into(
    const natjoin::settings& options, const std::vector<natjoin::file_identity>& inputs,
    const std::function<natjoin::export_findings(const natjoin::export_files&)>& exporting) {
  natjoin::output_directory written{std::string(options.export_directory)};
  const natjoin::export_files files{
      [&](const std::string& name) -> std::unique_ptr<natjoin::output_sink> {
        return written.create(name, inputs);
      },
      [](natjoin::output_sink& sink) { static_cast<natjoin::output_file&>(sink).close(); }};
  const natjoin::export_findings findings = exporting(files);
  written.close();
  if (options.quiet) return 0;
  if (findings.not_utf8) {
    report(
        "warning: the input holds bytes that are not UTF-8, which SQL engines such as "
        "DuckDB, Spark and Trino reject");
  }
  if (findings.nul) {
    report(
        "warning: the input holds NUL bytes, which PostgreSQL rejects and at which "
        "SQLite's shell and pandas end a text, so that their results differ");
  }
  return 0;
}

// --export DIR INPUT.
int export_mode(const natjoin::settings& options, std::optional<natjoin::progress_line>& line) {
  const natjoin::input_file input = read_input(options);
  line.reset();
  return export_into(options, {input.identity}, [&](const natjoin::export_files& files) {
    return natjoin::export_relations(input.bytes, files);
  });
}

// --explain INPUT.
int explain_mode(const natjoin::settings& options, natjoin::workers& pool) {
  const natjoin::input_file input = read_input(options);
  natjoin::standard_output output;
  natjoin::explain(input.bytes, output, pool, budget_after_input(options));
  return 0;
}

// How messages about the lines of `input` name it: <stdin> for standard
// input.
std::string shown_input(std::string_view input) {
  return input == natjoin::standard_stream_path ? "<stdin>" : std::string(input);
}

// What --check lists of one input or more: the lines, each "INPUT:LINE:
// what is odd" and a line end; the inputs with a line listed; the number of
// lines.
struct check_listing {
  std::string text;
  std::vector<std::string_view> inputs;
  std::uint64_t lines = 0;
  // The lines in error (a record a CSV run stops at) and their inputs; the
  // others and theirs.
  std::uint64_t error_lines = 0;
  std::vector<std::string_view> error_inputs;
  std::vector<std::string_view> other_inputs;

  void add(std::string_view input, const natjoin::input_findings& findings) {
    const std::string shown = shown_input(input);
    for (const std::string& line : findings.listed()) text += shown + ":" + line + "\n";
    if (findings.lines() > 0) inputs.push_back(input);
    lines += findings.lines();
    error_lines += findings.error_lines();
    if (findings.error_lines() > 0) error_inputs.push_back(input);
    if (findings.lines() > findings.error_lines()) other_inputs.push_back(input);
  }
};

// What a run noted for its warnings: the inputs with lines --check would
// list and their number, and the findings it states in full.
struct run_notes {
  std::vector<std::string_view> inputs;
  std::uint64_t lines = 0;
  std::vector<std::string> stated;
  // What INPUT looks like when no header of it is well formed (text: none).
  natjoin::table_format looks_like = natjoin::table_format::text;

  void add(std::string_view input, const natjoin::input_findings& findings) {
    if (findings.lines() > 0) inputs.push_back(input);
    lines += findings.lines();
    stated.insert(stated.end(), findings.stated().begin(), findings.stated().end());
  }
};

// "N lines of 'INPUT' look like mistakes", as the run's warning and
// --strict count them; "of 'A' and 'B'" for lines of several inputs.
std::string odd_lines_of(const std::vector<std::string_view>& inputs, std::uint64_t lines) {
  std::string named;
  for (std::size_t at = 0; at < inputs.size(); ++at) {
    if (at > 0) named += at + 1 == inputs.size() ? " and " : ", ";
    if (inputs[at] == natjoin::standard_stream_path) {
      named += "standard input";
    } else {
      named.append(1, '\'').append(inputs[at]).append(1, '\'');
    }
  }
  return std::to_string(lines) + (lines == 1 ? " line of " : " lines of ") + named +
         (lines == 1 ? " looks like a mistake" : " look like mistakes");
}

// What --strict says it stopped on: the lines in error ("1 line of 'a.csv'
// is an error"), then the others, which look like mistakes.
std::string strict_lines_of(const check_listing& listing) {
  const std::uint64_t errors = listing.error_lines;
  const std::uint64_t others = listing.lines - errors;
  if (errors == 0) return odd_lines_of(listing.inputs, listing.lines);
  std::string text = odd_lines_of(listing.error_inputs, errors);
  text.resize(text.rfind(errors == 1 ? " looks like" : " look like"));
  text += errors == 1 ? " is an error" : " are errors";
  if (others > 0) text += " and " + odd_lines_of(listing.other_inputs, others);
  return text;
}

// INPUT read through as --check reads it.
check_listing check_input(const natjoin::settings& options, const natjoin::input_file& input) {
  natjoin::input_findings findings(natjoin::findings_kept::listed);
  natjoin::check(input.bytes, findings);
  check_listing listing;
  listing.add(options.paths[0], findings);
  return listing;
}

// What --check ends with: the listing on standard output, and 1 when a
// line was listed.
int print_listing(const check_listing& listing) {
  natjoin::standard_output output;
  output.write(listing.text);
  return listing.lines == 0 ? 0 : exit_failure;
}

// --check INPUT.
int check_mode(const natjoin::settings& options) {
  return print_listing(check_input(options, read_input(options)));
}

// --csv or --tsv's FILEs, each read whole before anything is made.
std::vector<natjoin::input_file> read_files(const natjoin::settings& options) {
  std::vector<natjoin::input_file> inputs;
  inputs.reserve(options.paths.size());
  for (const std::string_view path : options.paths) inputs.push_back(read_input(options, path));
  return inputs;
}

// Each FILE as messages show it, its relation's name, its bytes, which
// `inputs` holds, and its delimiter.
std::vector<natjoin::delimited_file> delimited_files(
    const natjoin::settings& options, const std::vector<natjoin::input_file>& inputs) {
  std::vector<natjoin::delimited_file> files;
  files.reserve(inputs.size());
  for (std::size_t at = 0; at < inputs.size(); ++at) {
    const std::string_view path = options.paths[at];
    files.push_back({shown_input(path), natjoin::csv_relation_name(path), &inputs[at].bytes,
                     natjoin::file_delimiter(options, path)});
  }
  return files;
}

std::vector<natjoin::file_identity> identities_of(const std::vector<natjoin::input_file>& inputs) {
  std::vector<natjoin::file_identity> identities;
  identities.reserve(inputs.size());
  for (const natjoin::input_file& input : inputs) identities.push_back(input.identity);
  return identities;
}

// --csv or --tsv's FILEs read through as --check reads them: every finding
// of every file.
check_listing check_files(const natjoin::settings& options,
                          const std::vector<natjoin::input_file>& inputs) {
  check_listing listing;
  const std::vector<natjoin::delimited_file> files = delimited_files(options, inputs);
  // The fold's findings need the names of the files before, which outlive
  // their relations here; no join is made, so a product's rows are known
  // only after products alone.
  natjoin::fold_watch watch;
  natjoin::attribute_map running;
  std::deque<std::string> names;
  for (std::size_t at = 0; at < files.size(); ++at) {
    const natjoin::delimited_file& file = files[at];
    natjoin::input_findings findings(natjoin::findings_kept::listed);
    const natjoin::csv_relation read =
        natjoin::read_csv(*file.bytes, {file.delimiter, file.path, file.relation_name}, findings);
    // The names as the watch keeps them: copies that outlive the relation.
    natjoin::attribute_map attributes;
    for (const auto& [name, type] : read.record.attributes) {
      attributes.emplace(names.emplace_back(name), std::string_view());
    }
    watch.relation(findings, findings.header_line(), read.record.name, attributes,
                   read.record.row_count(), running, [] { return std::optional<std::uint64_t>(); });
    natjoin::add_right_attributes(running, attributes);
    listing.add(options.paths[at], findings);
  }
  return listing;
}

// --check --csv FILE...
int check_files_mode(const natjoin::settings& options) {
  return print_listing(check_files(options, read_files(options)));
}

// --csv or --tsv's FILEs read into relations on `pool`, as a run reads
// them. The relations' names and values are views into `inputs`, which
// must outlive them.
std::vector<natjoin::csv_relation> read_relations(const natjoin::settings& options,
                                                  const std::vector<natjoin::input_file>& inputs,
                                                  natjoin::workers& pool) {
  std::vector<natjoin::csv_relation> read;
  read.reserve(inputs.size());
  for (const natjoin::delimited_file& file : delimited_files(options, inputs)) {
    read.push_back(
        natjoin::read_csv(*file.bytes, {file.delimiter, file.path, file.relation_name}, pool));
  }
  return read;
}

// The records of `read`, in order: copies that share their columns' storage.
std::vector<natjoin::mytype> records_of(const std::vector<natjoin::csv_relation>& read) {
  std::vector<natjoin::mytype> records;
  records.reserve(read.size());
  for (const natjoin::csv_relation& relation : read) records.push_back(relation.record);
  return records;
}

// --explain --csv FILE...: the fold of the files described as for INPUT.
int explain_files_mode(const natjoin::settings& options, natjoin::workers& pool) {
  const std::vector<natjoin::input_file> inputs = read_files(options);
  // Kept for the whole description: the copies explained share their
  // columns' storage.
  const std::vector<natjoin::csv_relation> read = read_relations(options, inputs, pool);
  natjoin::standard_output output;
  natjoin::explain_relations(records_of(read), output, pool, budget_after_input(options));
  return 0;
}

// --export DIR --csv FILE...: the relations of the files exported as an
// input's are, their join the run's over the files.
int export_files_mode(const natjoin::settings& options, natjoin::workers& pool,
                      std::optional<natjoin::progress_line>& line) {
  const std::vector<natjoin::input_file> inputs = read_files(options);
  // The inputs' bytes and the relations' own stay for the whole export.
  const std::vector<natjoin::csv_relation> read = read_relations(options, inputs, pool);
  const std::vector<natjoin::mytype> relations = records_of(read);
  line.reset();
  return export_into(options, identities_of(inputs), [&](const natjoin::export_files& files) {
    return natjoin::export_relations(relations, files);
  });
}

// --strict: the input read through as --check reads it (`listing`), before
// OUTPUT is touched. 0 when it lists nothing; else exit_failure, with the
// listing on standard error and one line that says OUTPUT was not written.
int strict_check(const check_listing& listing, std::optional<natjoin::progress_line>& line) {
  if (listing.lines == 0) return 0;
  line.reset();
  std::fputs(listing.text.c_str(), stderr);
  report((strict_lines_of(listing) + ", and --strict writes no output").c_str());
  return exit_failure;
}

// --csv or --tsv FILE...: every file read before the output is made, so
// that a file that cannot be read leaves it as it was.
int join_files_mode(const natjoin::settings& options, natjoin::workers& pool,
                    std::optional<natjoin::progress_line>& line, bool& output_in_place,
                    run_notes& notes) {
  const std::vector<natjoin::input_file> inputs = read_files(options);
  if (options.strict) {
    if (const int status = strict_check(check_files(options, inputs), line); status != 0) {
      return status;
    }
  }
  std::vector<natjoin::delimited_file> files = delimited_files(options, inputs);
  std::deque<natjoin::input_findings> findings;
  for (natjoin::delimited_file& file : files) {
    file.findings = &findings.emplace_back(natjoin::findings_kept::counted);
  }
  natjoin::delimited_run run(pool, budget_after_input(options));
  run.read(files);
  natjoin::output_file output(std::string(options.output), identities_of(inputs));
  output_in_place = output.writes_in_place();
  run.write(output, {options.result_only, options.to});
  output.close();
  for (std::size_t at = 0; at < files.size(); ++at) notes.add(options.paths[at], findings[at]);
  return 0;
}

// INPUT [OUTPUT]; `output_in_place` is set once bytes may have reached OUTPUT
// itself (a stream or a device: a regular file is replaced only at the end),
// and `notes` to what the run noted for its warnings.
int join_mode(const natjoin::settings& options, natjoin::workers& pool,
              std::optional<natjoin::progress_line>& line, bool& output_in_place,
              run_notes& notes) {
  const natjoin::input_file input = read_input(options);
  if (options.strict) {
    if (const int status = strict_check(check_input(options, input), line); status != 0) {
      return status;
    }
  }
  natjoin::output_file output(std::string(options.output), input.identity);
  output_in_place = output.writes_in_place();
  natjoin::input_findings findings(natjoin::findings_kept::counted);
  natjoin::run(input.bytes, output, pool, budget_after_input(options), findings,
               {options.result_only, options.to});
  output.close();
  notes.add(options.paths[0], findings);
  if (findings.well_formed_headers() == 0) {
    notes.looks_like = natjoin::delimited_look(input.bytes.view());
  }
  return 0;
}

// -d's value as a command within single quotes shows it: a byte the shell
// takes as it is bare, a tab as "\t", any other byte within double quotes,
// but those that a shell reads within them.
std::string delimiter_word(char delimiter) {
  if (delimiter == '\t') return "\"\\t\"";
  const std::string byte(1, delimiter);
  if (natjoin::shell_word(byte) == byte) return byte;
  if (std::string_view("$`\\!").find(delimiter) != std::string_view::npos) {
    return natjoin::shell_word(byte);
  }
  return "\"" + byte + "\"";
}

// The lines a run adds when its inputs hold what --check would list: each
// finding stated in full, then one line that counts the others and names
// the command that lists them; and when INPUT has no relation header and
// looks like a CSV or TSV file, the command that reads it so.
void warn_about(const natjoin::settings& options, const run_notes& notes) {
  for (const std::string& text : notes.stated) {
    std::fprintf(stderr, "natjoin: warning: %s\n", text.c_str());
  }
  std::string warning;
  if (notes.lines > 0) {
    std::string command = "natjoin --check";
    if (options.files == natjoin::table_format::csv) command += " --csv";
    if (options.files == natjoin::table_format::tsv) command += " --tsv";
    if (options.delimiter != 0) command += " -d " + delimiter_word(options.delimiter);
    // A text run's second path is its OUTPUT.
    const std::size_t inputs =
        options.files == natjoin::table_format::text ? 1 : options.paths.size();
    for (std::size_t at = 0; at < inputs; ++at) command.append(1, ' ').append(options.paths[at]);
    warning = odd_lines_of(notes.inputs, notes.lines) + "; '" + command + "' lists " +
              (notes.lines == 1 ? "it" : "them");
  }
  if (notes.looks_like != natjoin::table_format::text) {
    const std::string_view input = options.paths[0];
    const std::string kind = notes.looks_like == natjoin::table_format::tsv ? "TSV" : "CSV";
    if (!warning.empty()) warning += "; ";
    warning += (input == natjoin::standard_stream_path ? std::string("standard input")
                                                       : "'" + std::string(input) + "'") +
               " has no relation header and looks like a " + kind + " file; to join " + kind +
               " files: " + natjoin::command_for_files(options, notes.looks_like);
  }
  if (!warning.empty()) report(("warning: " + warning).c_str());
}

// What a failure of a run says, from the exception in flight: the one
// table from failure to message. Each ends the run with exit_failure; a
// budget too small also says when OUTPUT holds a part already.
struct failure {
  std::string message;
  bool budget = false;
};
failure current_failure() {
  try {
    throw;
  } catch (const natjoin::budget_too_small& error) {
    return {error.what(), true};
  } catch (const natjoin::csv_error& error) {
    return {error.what()};
  } catch (const natjoin::file_error& error) {
    return {error.what()};
  } catch (const natjoin::thread_start_error& error) {
    return {error.what()};
  } catch (const natjoin::result_too_large& error) {
    return {error.what()};
  } catch (const std::bad_alloc&) {
    return {"out of memory"};
  } catch (const std::length_error&) {
    return {"out of memory"};
  }
}

// What can be known before reading, checked before anything is made: a
// run that cannot finish leaves no file behind. 0, or exit_failure with the
// message.
int check_before_reading(const natjoin::settings& options) {
  // Below this, not even the buffers fit (a --memory-limit that small is a
  // usage error already).
  if (options.budget.bytes < natjoin::least_budget) {
    report(("the memory this process may use leaves a budget of " +
            natjoin::size_text(options.budget.bytes) + ", below the smallest, " +
            natjoin::size_text(natjoin::least_budget))
               .c_str());
    return exit_failure;
  }
  try {
    if (options.temp_dir_given) natjoin::check_temp_parent(options.budget.temp_parent);
    if (options.mode == natjoin::run_mode::export_sql) {
      natjoin::check_new_directory(std::string(options.export_directory));
    }
    if (options.mode == natjoin::run_mode::join) {
      natjoin::check_output_path(std::string(options.output));
    }
  } catch (const natjoin::file_error& error) {
    report(error.what());
    return exit_failure;
  }
  return 0;
}

// The run of the mode the options name, with the progress line when it is
// shown; throws what current_failure maps.
int run_mode_of(const natjoin::settings& options, bool& output_in_place, run_notes& notes) {
  using natjoin::run_mode;
  const bool terminal = natjoin::standard_error_is_terminal();
  const bool showing = options.progress == natjoin::progress_shown::always ||
                       (options.progress == natjoin::progress_shown::by_default && terminal);
  // Stopped (and its line erased) before any message.
  std::optional<natjoin::progress_line> line;
  if (showing) line.emplace(stderr, terminal);
  const bool files = options.files != natjoin::table_format::text;
  if (options.mode == run_mode::export_sql && !files) return export_mode(options, line);
  if (options.mode == run_mode::check) {
    line.reset();
    return files ? check_files_mode(options) : check_mode(options);
  }
  // Started before any file is touched: a host that will not start them
  // ends the run with the output as it was.
  natjoin::workers pool(options.threads);
  if (options.mode == run_mode::explain) {
    return files ? explain_files_mode(options, pool) : explain_mode(options, pool);
  }
  if (options.mode == run_mode::export_sql) return export_files_mode(options, pool, line);
  if (files) return join_files_mode(options, pool, line, output_in_place, notes);
  return join_mode(options, pool, line, output_in_place, notes);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    natjoin::open_closed_standard_streams();
  } catch (const natjoin::file_error& error) {
    report(error.what());
    return exit_failure;
  }
  natjoin::ignore_file_size_signal();
  natjoin::settings options;
  try {
    options = natjoin::parse_options(std::vector<std::string_view>(argv + 1, argv + argc));
    natjoin::apply_environment(
        options, [](const char* name) { return std::getenv(name); }, natjoin::workers::available(),
        default_budget());
  } catch (const natjoin::usage_error& error) {
    report(error.what());
    if (error.points_to_help) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(natjoin::help_hint.size()),
                   natjoin::help_hint.data());
    }
    return exit_usage;
  }
  using natjoin::run_mode;
  if (options.mode == run_mode::help) {
    return print_to_standard_output(natjoin::usage_text().c_str());
  }
  if (options.mode == run_mode::version) {
    return print_to_standard_output("natjoin " NATJOIN_VERSION "\n");
  }
  if (check_before_reading(options) != 0) return failure_status(options);
  const std::vector<std::string_view>& paths = options.paths;
  bool output_in_place = false;
  run_notes notes;
  try {
    const int status = run_mode_of(options, output_in_place, notes);
    if (options.mode != run_mode::join || status != 0) return status;
  } catch (...) {
    const failure failed = current_failure();
    report(failed.message.c_str());
    if (failed.budget && output_in_place) {
      std::fprintf(stderr, "natjoin: '%s' holds only the part written before\n",
                   options.output == natjoin::standard_stream_path
                       ? "standard output"
                       : std::string(options.output).c_str());
    }
    return failure_status(options);
  }
  if (!options.quiet) warn_about(options, notes);
  // With a stream in place of a file, standard input holds the data or
  // standard output is the data: there is nobody to ask.
  const bool pausing =
      options.pause == natjoin::pause_choice::asked ||
      (options.pause == natjoin::pause_choice::by_default && natjoin::pauses_by_default);
  const bool reads_standard_input =
      std::find(paths.begin(), paths.end(), natjoin::standard_stream_path) != paths.end();
  if (pausing && !reads_standard_input && options.output != natjoin::standard_stream_path) {
    natjoin::pause_step();
  }
  return 0;
}
