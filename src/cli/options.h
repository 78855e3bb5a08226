// The command line of natjoin: every option it takes, described once in one
// table (names, value, help text), read by one loop in the manner of
// getopt_long, and the settings they give together with the environment
// (NATJOIN_THREADS, NATJOIN_PAUSE, NATJOIN_NO_PAUSE, TMPDIR,
// NATJOIN_SPILL_BLOCK_ROWS).
// --help is made from the same table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "format/delimited.h"
#include "spill/spill.h"

namespace natjoin {

// Whether the progress line is drawn: by default on a terminal only.
enum class progress_shown { by_default, always, never };

// Whether the run waits for Enter at its end: as the host does by default
// (on Windows it does, elsewhere not: terminal.h), or as --pause and
// NATJOIN_PAUSE=1, or --no-pause and NATJOIN_NO_PAUSE=1 ask.
enum class pause_choice { by_default, asked, refused };

// What a command line asks for. --help wins over --version, and both over
// the rest; --explain, --export and --check are modes of one INPUT.
enum class run_mode { join, help, version, explain, export_sql, check };

struct settings {
  run_mode mode = run_mode::join;
  // 0 until an option or the environment gives a count.
  std::size_t threads = 0;
  memory_budget budget;
  bool budget_given = false;
  bool temp_dir_given = false;
  progress_shown progress = progress_shown::by_default;
  // --quiet: warnings are not written.
  bool quiet = false;
  // --strict: a run over lines --check lists ends with exit 1 before OUTPUT
  // is made, listing them on standard error.
  bool strict = false;
  // --pause or --no-pause, the last one given; else the environment's.
  pause_choice pause = pause_choice::by_default;
  // The modes the options named, whatever their order; parse_options sets
  // `mode` from them once every argument is read.
  struct {
    bool help = false;
    bool version = false;
    bool explain = false;
    bool check = false;
  } modes_named;
  // --export's DIR.
  std::string_view export_directory;
  // --output's FILE, as given.
  std::string_view output_option;
  // --result-only, and --to's format (to_given: --to was named).
  bool result_only = false;
  table_format to = table_format::text;
  bool to_given = false;
  // --csv or --tsv: the paths are FILEs, each one relation with a header
  // record (text: neither was given, nor --delimiter). It is the format of a
  // FILE whose name says neither (named_format) and of standard input, and
  // --to defaults to it. --delimiter alone makes it csv.
  table_format files = table_format::text;
  // The option that made the paths FILEs, for messages: "--csv", "--tsv" or
  // "--delimiter"; empty when they are INPUT and OUTPUT.
  std::string_view files_option;
  // --delimiter's byte, the delimiter of every FILE whatever its name; 0
  // when not given.
  char delimiter = 0;
  // --text: INPUT is read in the text format even when its name says CSV or
  // TSV.
  bool text_given = false;
  // The first option given that only a join takes (--output, --result-only,
  // --to), for the message when a mode is named as well.
  std::string_view join_option;
  // The arguments that are not options, in order: INPUT and optionally
  // OUTPUT for a join, INPUT for --explain, --export and --check; with --csv
  // or --tsv, every FILE (checked by parse_options).
  std::vector<std::string_view> paths;
  // A join's OUTPUT, once parse_options has read every argument: the second
  // path or --output's FILE, else "-", standard output.
  std::string_view output;
};

// A mistake on the command line or in the environment: what() is the
// message without the "natjoin: " prefix; the exit status is 2. A mistake in
// the shape of the command line (an unknown option, paths missing or too
// many) is followed by a line pointing to --help.
class usage_error : public std::runtime_error {
 public:
  explicit usage_error(const std::string& message, bool points_to_help = false)
      : std::runtime_error(message), points_to_help(points_to_help) {}
  bool points_to_help;
};

// The line main writes after a usage_error that points to --help.
inline constexpr std::string_view help_hint = "Try 'natjoin --help' for more information.";

// One option of the table: its long name ("--threads"), its short name ('t',
// or 0 for none), the name of its value in --help ("N"; empty for an option
// without a value), its help text (one sentence; --help wraps it), and what it does to the settings
// (throwing usage_error for a value it does not take; a missing value is the empty text).
struct option_entry {
  std::string_view name;
  char short_name;
  std::string_view value_name;
  std::string_view help;
  void (*apply)(settings& into, std::string_view value);
};

// Every option, in the order --help lists them.
const std::vector<option_entry>& option_table();

// Reads `arguments` (argv without the program name) as getopt_long does:
// options may stand before, between or after the paths; "--" ends them; "-"
// is a path; a long option's value is "--name=VALUE" or the next argument,
// a short one's "-tVALUE" or the next argument; short options without a
// value may be grouped ("-qV"). A long option may be shortened to any
// prefix that names it alone ("--mem"); an exact name wins over a longer
// one it begins. Then checks the paths against the mode:
// INPUT and at most one OUTPUT for a join, given as a path or by --output
// (not both), which does not start with "-" unless it is "-"; one for
// --explain and --export; none needed for --help and --version. An INPUT
// whose name says CSV or TSV (named_format) is refused unless --text is
// given, with the command that would read it so. With --csv, --tsv (not
// both) or --delimiter: at least one FILE, "-" at most once, the output
// only by --output.
// Throws usage_error: an unknown option names the one it is likely a slip
// for, when one is close; a prefix of several names lists them.
settings parse_options(const std::vector<std::string_view>& arguments);

// The delimiter of the FILE `path`: --delimiter's; else the one its name
// says (named_format); else that of --csv or --tsv.
char file_delimiter(const settings& options, std::string_view path);

// The command that reads the paths of `options` as `format` (csv or tsv)
// FILEs in its mode: "natjoin --csv a.csv b.csv", with --check, --explain
// or --export DIR, and -o FILE for --output's FILE or for a second path of
// a join that does not look like such a FILE. Paths are quoted for a POSIX
// shell where they hold anything but letters, digits and "._-/+,:=@%".
std::string command_for_files(const settings& options, table_format format);

// Fills in what the options left open, from `environment` (a variable's
// value, or null when it is not set): the thread count from
// NATJOIN_THREADS, else `available_threads`; the budget's default of
// `default_budget`; the temporary directory's parent as default_temp_dir
// finds it there (TMPDIR on POSIX hosts, TMP or TEMP on Windows); the pause
// asked by NATJOIN_PAUSE and refused by NATJOIN_NO_PAUSE, each when set to
// anything but "" or "0" (a refusal wins over a request); and the test knob
// NATJOIN_SPILL_BLOCK_ROWS. An option always wins over the environment.
void apply_environment(settings& into, const std::function<const char*(const char*)>& environment,
                       std::size_t available_threads, std::uint64_t default_budget);

// The text --help prints: what natjoin does, then every option of the
// table, names and values in one column and help texts aligned in the next,
// wrapped within 80 columns.
std::string usage_text();

}  // namespace natjoin
