// natjoin INPUT OUTPUT: echoes the relations of INPUT and their natural join
// into OUTPUT. Maps arguments, files and failures to messages and exit
// statuses; the run itself is natjoin::run.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "run/driver.h"
#include "cli/export.h"
#include "os/platform.h"
#include "common/progress.h"
#include "spill/spill.h"
#include "common/workers.h"

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

constexpr const char* usage_text =
    "usage: natjoin [OPTION]... INPUT OUTPUT\n"
    "       natjoin [OPTION]... --explain INPUT\n"
    "       natjoin --export DIR INPUT\n"
    "\n"
    "Reads the relations in INPUT, writes them back to OUTPUT (attributes in name\n"
    "order) and ends OUTPUT with their natural join, the relation \"result\".\n"
    "INPUT - is standard input and OUTPUT - standard output (a file named - is\n"
    "./-).\n"
    "INPUT's first line is a command line: its \",\" characters plus one is the\n"
    "number of relations that follow its second line. Each relation is a header\n"
    "line NAME(ATTRIBUTE TYPE, ...), one line per row with its values separated\n"
    "by \",\" in ascending order of attribute name, and an empty line. The format\n"
    "is described in full in docs/format.md (installed in share/doc/natjoin) and\n"
    "in the manual page natjoin(1).\n"
    "\n"
    "--explain INPUT writes no file: it prints one line per relation (what it is\n"
    "joined on, the rows each step gives) and the result's size, counted without\n"
    "building the last join.\n"
    "\n"
    "Exit status: 0 on success, 1 when a file cannot be read or written, input\n"
    "and output are the same file, or memory (or the memory limit) runs out; 2 on\n"
    "a usage error.\n"
    "\n"
    "--export DIR INPUT writes every relation of INPUT as DIR/NN-NAME.csv with\n"
    "its rows' positions, and DIR/join.sql, plain SQL that gives exactly the\n"
    "result, with DIR/run-sqlite.sql and DIR/run-duckdb.sql to run it there (see\n"
    "docs/scale-out.md).\n"
    "\n"
    "Options, given before the paths:\n"
    "  -h, --help       show this help and exit\n"
    "      --explain    describe the joins of INPUT instead of writing OUTPUT\n"
    "      --memory-limit SIZE\n"
    "                   keep natjoin's own memory within SIZE bytes (a K, M, G\n"
    "                   or T suffix counts in powers of 1024): joins that would\n"
    "                   not fit spill to temporary files, with the same output\n"
    "                   (default: 80% of the memory this process may use)\n"
    "      --no-progress  never show the progress line\n"
    "      --progress   show a progress line on standard error even when it is not\n"
    "                   a terminal (one line a second); on a terminal it is shown\n"
    "                   by default once a run has lasted a second, and erased\n"
    "                   when it ends\n"
    "      --temp-dir DIR\n"
    "                   make the temporary directory under DIR (default:\n"
    "                   $TMPDIR, else /tmp); it is removed when natjoin ends\n"
    "      --threads N  join on N threads, 1 to 1024 (default: the processors\n"
    "                   this process may use, or NATJOIN_THREADS when set); the\n"
    "                   output is the same for every N\n"
    "      --version    show the version and exit\n";

void report(const char* what) {
  std::fputs("natjoin: ", stderr);
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
}

// The thread count in `text`, or 0 when it is not a number from 1 to
// most_threads.
std::size_t parse_threads(std::string_view text) {
  if (text.empty() || text.size() > 4) return 0;
  std::size_t count = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return 0;
    count = count * 10 + static_cast<std::size_t>(digit - '0');
  }
  return count <= natjoin::most_threads ? count : 0;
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

// The value of option `name` at argv[next]: the next argument for "--name",
// the text after "=" for "--name=VALUE". False when argv[next] is not that
// option.
bool option_value(int argc, char** argv, int& next, std::string_view name,
                  std::string_view& value) {
  const std::string_view option = argv[next];
  if (option == name) {
    value = next + 1 < argc ? std::string_view(argv[++next]) : std::string_view();
    return true;
  }
  if (option.size() > name.size() && option.starts_with(name) && option[name.size()] == '=') {
    value = option.substr(name.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  natjoin::ignore_file_size_signal();
  // Options come before the paths; the first argument that is not one ends
  // them.
  int next = 1;
  std::size_t threads = 0;
  natjoin::memory_budget budget;
  bool budget_given = false;
  bool temp_dir_given = false;
  // The progress line: by default on a terminal only.
  enum class progress_shown { by_default, always, never } progress = progress_shown::by_default;
  for (; next < argc; ++next) {
    const std::string_view option = argv[next];
    std::string_view value;
    if (option == "--progress" || option == "--no-progress") {
      progress = option == "--progress" ? progress_shown::always : progress_shown::never;
      continue;
    }
    if (option_value(argc, argv, next, "--memory-limit", value)) {
      if (!natjoin::parse_size(value, budget.bytes)) {
        report("--memory-limit takes a size such as 512M or 4G");
        return exit_usage;
      }
      budget_given = true;
      continue;
    }
    if (option_value(argc, argv, next, "--temp-dir", value)) {
      if (value.empty()) {
        report("--temp-dir takes a directory");
        return exit_usage;
      }
      budget.temp_parent = value;
      temp_dir_given = true;
      continue;
    }
    if (option == "--threads" || option.starts_with("--threads=")) {
      std::string_view value;
      if (option == "--threads") {
        if (next + 1 < argc) value = argv[++next];
      } else {
        value = option.substr(std::string_view("--threads=").size());
      }
      threads = parse_threads(value);
      if (threads == 0) {
        report("--threads takes a number from 1 to 1024");
        return exit_usage;
      }
      continue;
    }
    break;
  }
  // The environment is read only when no option says how many threads.
  if (const char* setting = std::getenv("NATJOIN_THREADS");
      threads == 0 && setting != nullptr && *setting != '\0') {
    threads = parse_threads(setting);
    if (threads == 0) {
      report("NATJOIN_THREADS takes a number from 1 to 1024");
      return exit_usage;
    }
  }
  if (threads == 0) threads = natjoin::workers::available();
  if (!budget_given) budget.bytes = natjoin::usable_memory() / 5 * 4;
  if (const char* directory = std::getenv("TMPDIR");
      !temp_dir_given && directory != nullptr && *directory != '\0') {
    budget.temp_parent = directory;
  }
  // For tests: every relation kept on disk and every join spilled, in
  // blocks of at most this many rows.
  if (const char* rows = std::getenv("NATJOIN_SPILL_BLOCK_ROWS"); rows != nullptr && *rows != '\0') {
    budget.block_rows = static_cast<std::size_t>(std::strtoull(rows, nullptr, 10));
  }
  const int positional = argc - next;
  const std::string_view first_argument = positional > 0 ? argv[next] : "";
  if (first_argument == "--help" || first_argument == "-h") {
    return print_to_standard_output(usage_text);
  }
  if (first_argument == "--version") {
    return print_to_standard_output("natjoin " NATJOIN_VERSION "\n");
  }
  const bool explaining = first_argument == "--explain";
  if (explaining && positional != 2) {
    report("--explain takes one input");
    return exit_usage;
  }
  const bool exporting = first_argument == "--export";
  if (exporting && positional != 3) {
    report("--export takes a directory and one input");
    return exit_usage;
  }
  if (positional < 2) {
    report("usage: natjoin INPUT OUTPUT (natjoin --help for more)");
    return exit_usage;
  }
  // Below this, not even the buffers fit.
  if (budget.bytes < natjoin::least_budget) {
    report(natjoin::budget_too_small(budget.bytes, natjoin::least_budget).what());
    return exit_failure;
  }
  bool output_started = false;
  const bool terminal = natjoin::standard_error_is_terminal();
  const bool showing = progress == progress_shown::always ||
                       (progress == progress_shown::by_default && terminal);
  try {
    // Stopped (and its line erased) before any message below.
    std::optional<natjoin::progress_line> line;
    if (showing) line.emplace(stderr, terminal);
    if (exporting) {
      const std::string directory = argv[next + 1];
      const natjoin::input_file input = natjoin::read_input_file(argv[next + 2]);
      natjoin::make_directory(directory);
      const natjoin::export_files files{
          [&](const std::string& name) -> std::unique_ptr<natjoin::output_sink> {
            return std::make_unique<natjoin::output_file>(directory + "/" + name, input.identity);
          },
          [](natjoin::output_sink& sink) { static_cast<natjoin::output_file&>(sink).close(); }};
      line.reset();
      const natjoin::export_findings findings =
          natjoin::export_relations(input.bytes, input.storage, true, files);
      if (findings.not_utf8) {
        report("warning: the input holds bytes that are not UTF-8, which SQL engines such as "
               "DuckDB, Spark and Trino reject");
      }
      if (findings.nul) {
        report(
            "warning: the input holds NUL bytes, at which SQLite's shell ends a text, "
            "so that its result differs");
      }
      return 0;
    }
    if (explaining) {
      const natjoin::input_file input = natjoin::read_input_file(argv[next + 1]);
      natjoin::standard_output output;
      natjoin::explain(input.bytes, input.storage, output, true, threads, budget);
      return 0;
    }
    const natjoin::input_file input = natjoin::read_input_file(argv[next]);
    natjoin::output_file output(argv[next + 1], input.identity);
    output_started = true;
    natjoin::run(input.bytes, input.storage, output, true, threads, budget);
    output.close();
  } catch (const natjoin::budget_too_small& error) {
    report(error.what());
    if (output_started) {
      std::fprintf(stderr, "natjoin: '%s' holds only the part written before\n", argv[next + 1]);
    }
    return exit_failure;
  } catch (const natjoin::file_error& error) {
    report(error.what());
    return exit_failure;
  } catch (const std::bad_alloc&) {
    report("out of memory");
    return exit_failure;
  } catch (const std::length_error&) {
    report("out of memory");
    return exit_failure;
  } catch (const std::overflow_error&) {
    report("the result has more than 18446744073709551615 rows");
    return exit_failure;
  }
  // With a stream in place of a file, standard input holds the data or
  // standard output is the data: there is nobody to ask.
  if (std::string_view(argv[next]) != natjoin::standard_stream_path &&
      std::string_view(argv[next + 1]) != natjoin::standard_stream_path) {
    natjoin::pause_step();
  }
  return 0;
}
