#include "cli/options.h"

#include <cstdlib>
#include <string>

#include "common/workers.h"

namespace natjoin {

namespace {

// The thread count in `text`, or 0 when it is not a number from 1 to
// most_threads.
std::size_t parse_threads(std::string_view text) {
  if (text.empty() || text.size() > 4) return 0;
  std::size_t count = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return 0;
    count = count * 10 + static_cast<std::size_t>(digit - '0');
  }
  return count <= most_threads ? count : 0;
}

const option_entry* find_option(std::string_view argument, std::string_view& value,
                                bool& value_inline) {
  for (const option_entry& entry : option_table()) {
    if (argument == entry.name) {
      value_inline = false;
      return &entry;
    }
    if (entry.takes_value && argument.size() > entry.name.size() &&
        argument.starts_with(entry.name) && argument[entry.name.size()] == '=') {
      value = argument.substr(entry.name.size() + 1);
      value_inline = true;
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

const std::vector<option_entry>& option_table() {
  static const std::vector<option_entry> table = {
      {"--memory-limit", true,
       [](settings& into, std::string_view value) {
         if (!parse_size(value, into.budget.bytes)) {
           throw usage_error("--memory-limit takes a size such as 512M or 4G");
         }
         into.budget_given = true;
       }},
      {"--no-progress", false,
       [](settings& into, std::string_view) { into.progress = progress_shown::never; }},
      {"--progress", false,
       [](settings& into, std::string_view) { into.progress = progress_shown::always; }},
      {"--quiet", false, [](settings& into, std::string_view) { into.quiet = true; }},
      {"-q", false, [](settings& into, std::string_view) { into.quiet = true; }},
      {"--temp-dir", true,
       [](settings& into, std::string_view value) {
         if (value.empty()) throw usage_error("--temp-dir takes a directory");
         into.budget.temp_parent = value;
         into.temp_dir_given = true;
       }},
      {"--threads", true,
       [](settings& into, std::string_view value) {
         into.threads = parse_threads(value);
         if (into.threads == 0) throw usage_error("--threads takes a number from 1 to 1024");
       }},
  };
  return table;
}

settings parse_options(const std::vector<std::string_view>& arguments) {
  settings parsed;
  std::size_t next = 0;
  for (; next < arguments.size(); ++next) {
    std::string_view value;
    bool value_inline = false;
    const option_entry* entry = find_option(arguments[next], value, value_inline);
    if (entry == nullptr) break;
    if (entry->takes_value && !value_inline && next + 1 < arguments.size()) {
      value = arguments[++next];
    }
    entry->apply(parsed, value);
  }
  parsed.rest.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
  return parsed;
}

void apply_environment(settings& into, const std::function<const char*(const char*)>& environment,
                       std::size_t available_threads, std::uint64_t default_budget) {
  const auto set = [&](const char* name) -> const char* {
    const char* value = environment(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
  };
  if (const char* count = set("NATJOIN_THREADS"); into.threads == 0 && count != nullptr) {
    into.threads = parse_threads(count);
    if (into.threads == 0) throw usage_error("NATJOIN_THREADS takes a number from 1 to 1024");
  }
  if (into.threads == 0) into.threads = available_threads;
  if (!into.budget_given) into.budget.bytes = default_budget;
  if (const char* directory = set("TMPDIR"); !into.temp_dir_given && directory != nullptr) {
    into.budget.temp_parent = directory;
  }
  // For tests: every relation kept on disk and every join spilled, in
  // blocks of at most this many rows.
  if (const char* rows = set("NATJOIN_SPILL_BLOCK_ROWS")) {
    into.budget.block_rows = static_cast<std::size_t>(std::strtoull(rows, nullptr, 10));
  }
}

const char* const usage_text =
    "usage: natjoin [OPTION]... INPUT OUTPUT\n"
    "       natjoin [OPTION]... --explain INPUT\n"
    "       natjoin --export DIR INPUT\n"
    "       natjoin --check INPUT\n"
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
    "--check INPUT writes no file: it lists every line of INPUT that is most\n"
    "likely a mistake, as INPUT:LINE: what is odd and how it was read, and exits\n"
    "with 1 when there is one, 0 when there is none. A run that meets such lines\n"
    "says so in one warning on standard error.\n"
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
    "      --check      list the lines of INPUT that look like mistakes\n"
    "      --no-progress  never show the progress line\n"
    "      --progress   show a progress line on standard error even when it is not\n"
    "                   a terminal (one line a second); on a terminal it is shown\n"
    "                   by default once a run has lasted a second, and erased\n"
    "                   when it ends\n"
    "      --quiet      no warnings on standard error\n"
    "  -q               the same as --quiet\n"
    "      --temp-dir DIR\n"
    "                   make the temporary directory under DIR (default:\n"
    "                   $TMPDIR, else /tmp); it is removed when natjoin ends\n"
    "      --threads N  join on N threads, 1 to 1024 (default: the processors\n"
    "                   this process may use, or NATJOIN_THREADS when set); the\n"
    "                   output is the same for every N\n"
    "      --version    show the version and exit\n";

}  // namespace natjoin
