#include "cli/options.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/workers.h"
#include "format/csv_reader.h"
#include "os/files.h"
#include "os/shell_word.h"
#include "os/temp_dir.h"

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

constexpr const char* usage_line = "natjoin [OPTION]... INPUT [OUTPUT]";

std::string quoted_argument(std::string_view argument) {
  std::string quoted(1, '\'');
  quoted.append(argument);
  quoted += '\'';
  return quoted;
}

// ", not 'VALUE'": how a message about a value not taken names the value.
std::string not_value(std::string_view value) { return ", not " + quoted_argument(value); }

// A name that starts with "-" would be read as an option anywhere before
// "--"; after it, a file of that name is refused all the same, so that a
// mistyped option never becomes a file (a file of that name is "./-o").
void refuse_dash_name(std::string_view what, std::string_view name, std::string_view kind) {
  if (name.size() > 1 && name[0] == '-') {
    throw usage_error(std::string(what) + " " + quoted_argument(name) +
                          " looks like an option; write " +
                          quoted_argument("./" + std::string(name)) + " for a " +
                          std::string(kind) + " of that name",
                      true);
  }
}

void note_join_option(settings& into, std::string_view name) {
  if (into.join_option.empty()) into.join_option = name;
}

// What the options with a value do with it.
void take_export(settings& into, std::string_view value) {
  if (value.empty()) throw usage_error("--export takes a directory" + not_value(value));
  refuse_dash_name("DIR", value, "directory");
  into.export_directory = value;
}

void take_memory_limit(settings& into, std::string_view value) {
  if (!parse_size(value, into.budget.bytes)) {
    throw usage_error("--memory-limit takes a size such as 512M, 512MB or 1.5G" + not_value(value));
  }
  // Below this, not even the buffers fit.
  if (into.budget.bytes < least_budget) {
    throw usage_error("--memory-limit takes a size of at least " + size_text(least_budget) +
                      not_value(value));
  }
  into.budget_given = true;
}

void take_output(settings& into, std::string_view value) {
  if (value.empty()) throw usage_error("--output takes a file name" + not_value(value));
  into.output_option = value;
  note_join_option(into, "--output");
}

void take_format(settings& into, std::string_view value) {
  if (value == "text") {
    into.to = table_format::text;
  } else if (value == "csv") {
    into.to = table_format::csv;
  } else if (value == "tsv") {
    into.to = table_format::tsv;
  } else {
    throw usage_error("--to takes csv, tsv or text, not " + quoted_argument(value));
  }
  into.to_given = true;
  note_join_option(into, "--to");
}

// --csv and --tsv: every path a FILE of that format.
void take_files(settings& into, table_format format) {
  if (into.files != table_format::text && into.files != format) {
    throw usage_error("--csv and --tsv cannot be given together", true);
  }
  into.files = format;
  into.files_option = format == table_format::tsv ? "--tsv" : "--csv";
}

// --delimiter: one byte, or "\t" for a tab; never a byte that quotes a field
// or ends a record.
void take_delimiter(settings& into, std::string_view value) {
  const char byte = value == "\\t" ? '\t' : value.size() == 1 ? value[0] : '\0';
  if (byte == '\0' || byte == field_quote || byte == '\n' || byte == '\r') {
    throw usage_error("--delimiter takes one byte such as ';', '|' or '\\t', other than '\"'" +
                      not_value(value));
  }
  into.delimiter = byte;
  if (into.files_option.empty()) into.files_option = "--delimiter";
}

void take_temp_dir(settings& into, std::string_view value) {
  if (value.empty()) throw usage_error("--temp-dir takes a directory" + not_value(value));
  into.budget.temp_parent = value;
  into.temp_dir_given = true;
}

void take_threads(settings& into, std::string_view value) {
  into.threads = parse_threads(value);
  if (into.threads == 0) {
    throw usage_error("--threads takes a number from 1 to 1024" + not_value(value));
  }
}

// A line of --help above the options that follow it, which names no option.
option_entry heading(std::string_view title) { return {"", 0, "", title, nullptr}; }

// The edits (a byte put in, left out, changed, or two bytes swapped) that
// make `typed` into `name`: how close a mistyped option is to one.
std::size_t edits_between(std::string_view typed, std::string_view name) {
  // Three rows of the table of distances between prefixes: two before and
  // the one being filled.
  std::vector<std::size_t> before(name.size() + 1), last(name.size() + 1), row(name.size() + 1);
  for (std::size_t column = 0; column <= name.size(); ++column) last[column] = column;
  for (std::size_t line = 1; line <= typed.size(); ++line) {
    row[0] = line;
    for (std::size_t column = 1; column <= name.size(); ++column) {
      const std::size_t changed = typed[line - 1] == name[column - 1] ? 0 : 1;
      row[column] = std::min({last[column] + 1, row[column - 1] + 1, last[column - 1] + changed});
      if (line > 1 && column > 1 && typed[line - 1] == name[column - 2] &&
          typed[line - 2] == name[column - 1]) {
        row[column] = std::min(row[column], before[column - 2] + 1);
      }
    }
    std::swap(before, last);
    std::swap(last, row);
  }
  return last[name.size()];
}

// The one option `typed` (an unknown long name) is most likely a slip for:
// the closest name, by its whole or by as many bytes as were typed, within
// one edit per two bytes of the name typed; none when two are as close.
const option_entry* closest_long(std::string_view typed) {
  const option_entry* closest = nullptr;
  std::size_t least = (typed.size() - 2) / 2 + 1;
  bool tied = false;
  for (const option_entry& entry : option_table()) {
    if (entry.apply == nullptr) continue;
    const std::size_t edits = std::min(edits_between(typed, entry.name),
                                       edits_between(typed, entry.name.substr(0, typed.size())));
    if (edits < least) {
      least = edits;
      closest = &entry;
      tied = false;
    } else if (edits == least && closest != nullptr) {
      tied = true;
    }
  }
  return tied ? nullptr : closest;
}

// The option the long name `name` (with its two dashes, without its value) stands
// for: the one of that name, else the one it is a prefix of. Throws
// usage_error for none (naming a close one) and for a prefix of several.
const option_entry& long_option(std::string_view name) {
  std::vector<const option_entry*> begun;
  for (const option_entry& entry : option_table()) {
    if (entry.apply == nullptr) continue;
    if (entry.name == name) return entry;
    if (name.size() > 2 && entry.name.starts_with(name)) begun.push_back(&entry);
  }
  if (begun.size() == 1) return *begun[0];
  if (begun.size() > 1) {
    std::string named;
    for (std::size_t at = 0; at < begun.size(); ++at) {
      if (at > 0) named += at + 1 == begun.size() ? " or " : ", ";
      named += begun[at]->name;
    }
    throw usage_error("option " + quoted_argument(name) + " is ambiguous: it may be " + named,
                      true);
  }
  const option_entry* close = closest_long(name);
  throw usage_error(
      "unknown option " + quoted_argument(name) +
          (close != nullptr ? "; did you mean " + std::string(close->name) + "?" : ""),
      true);
}

const option_entry* find_short(char name) {
  for (const option_entry& entry : option_table()) {
    if (entry.apply != nullptr && entry.short_name != 0 && entry.short_name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

const std::vector<option_entry>& option_table() {
  using value = std::string_view;
  static const std::vector<option_entry> table = {
      heading("Run:"),
      {"--pause", 0, "",
       "once OUTPUT is written to a file, wait for Enter at a terminal (also NATJOIN_PAUSE=1; "
       "the default on Windows)",
       [](settings& into, value) { into.pause = pause_choice::asked; }},
      {"--no-pause", 0, "", "never wait for Enter at the end (also NATJOIN_NO_PAUSE=1)",
       [](settings& into, value) { into.pause = pause_choice::refused; }},
      {"--strict", 0, "",
       "when INPUT (or a FILE) holds lines that --check lists, list them on standard error and "
       "exit 1 before OUTPUT is made or replaced",
       [](settings& into, value) { into.strict = true; }},
      heading("Input:"),
      {"--csv", 0, "",
       "read each FILE as a CSV file, its first record the attribute names, and write the "
       "result as CSV; a FILE named *.tsv or *.tab (also .gz or .zst after it) is read as TSV",
       [](settings& into, value) { take_files(into, table_format::csv); }},
      {"--tsv", 0, "",
       "the same with a tab as the delimiter, writing TSV; a FILE named *.csv is read as CSV",
       [](settings& into, value) { take_files(into, table_format::tsv); }},
      {"--delimiter", 'd', "CHAR",
       "read every FILE with CHAR as its delimiter (one byte, such as ';', '|' or '\\t'), "
       "whatever "
       "its name; without --tsv, also makes the paths CSV FILEs, the result CSV",
       take_delimiter},
      {"--text", 0, "",
       "read INPUT in the text format even when its name ends in .csv, .tsv or .tab",
       [](settings& into, value) { into.text_given = true; }},
      heading("Output:"),
      {"--output", 'o', "FILE", "write to FILE instead of standard output", take_output},
      {"--result-only", 0, "", "write the relation \"result\" alone, in the text format",
       [](settings& into, value) {
         into.result_only = true;
         note_join_option(into, "--result-only");
       }},
      {"--to", 0, "FORMAT",
       "text (the whole output, the default), or csv or tsv: the result alone, a record of its "
       "attribute names and then its rows",
       take_format},
      heading("Modes:"),
      {"--check", 0, "", "list the lines of INPUT that look like mistakes; write nothing",
       [](settings& into, value) { into.modes_named.check = true; }},
      {"--explain", 0, "", "show what each join matches on and the rows it gives; write nothing",
       [](settings& into, value) { into.modes_named.explain = true; }},
      {"--export", 0, "DIR",
       "write INPUT's relations (or the FILEs') as CSV files and the join as SQL into DIR (new "
       "or empty), with scripts that run it on SQLite, DuckDB, PostgreSQL and Dask",
       take_export},
      {"--help", 'h', "", "show this help and exit",
       [](settings& into, value) { into.modes_named.help = true; }},
      {"--version", 'V', "", "show the version and exit",
       [](settings& into, value) { into.modes_named.version = true; }},
      heading("Memory and threads:"),
      {"--memory-limit", 'm', "SIZE",
       "keep natjoin's own memory within SIZE (such as 512M or 1.5G, at least 2M; K, M, G and "
       "KiB, MiB, GiB are powers of 1024, KB, MB, GB of 1000; default: 80% of what this process "
       "may use); joins past it go to disk, with the same output",
       take_memory_limit},
      {"--temp-dir", 0, "DIR",
       "make the temporary files under DIR (default: $TMPDIR, else /tmp; on Windows %TMP% or "
       "%TEMP%)",
       take_temp_dir},
      {"--threads", 't', "N",
       "join on N threads, 1 to 1024 (default: every processor, or NATJOIN_THREADS); the output "
       "is the same for every N",
       take_threads},
      heading("Messages:"),
      {"--progress", 0, "", "show the progress line on any standard error, not only a terminal",
       [](settings& into, value) { into.progress = progress_shown::always; }},
      {"--no-progress", 0, "", "never show the progress line",
       [](settings& into, value) { into.progress = progress_shown::never; }},
      {"--quiet", 'q', "", "write no warnings", [](settings& into, value) { into.quiet = true; }},
  };
  return table;
}

namespace {

// Applies every option of `arguments` to `parsed` and gathers the paths, as
// getopt_long reads them: options anywhere, "--" ending them.
void read_arguments(const std::vector<std::string_view>& arguments, settings& parsed) {
  bool options_ended = false;
  // The value of the option `name` that takes one: given inline, else the
  // next argument whatever it looks like (as getopt_long takes it); none is
  // a mistake in the shape of the command line.
  const auto value_after = [&](std::size_t& at, std::string_view name) -> std::string_view {
    if (at + 1 < arguments.size()) return arguments[++at];
    throw usage_error("option " + quoted_argument(name) + " needs a value", true);
  };
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string_view argument = arguments[at];
    if (options_ended || argument.size() < 2 || argument[0] != '-') {
      parsed.paths.push_back(argument);
      continue;
    }
    if (argument == "--") {
      options_ended = true;
      continue;
    }
    if (argument[1] == '-') {
      const std::size_t equals = argument.find('=');
      const std::string_view name = argument.substr(0, equals);
      const option_entry& entry = long_option(name);
      if (entry.value_name.empty()) {
        if (equals != std::string_view::npos) {
          throw usage_error("option " + quoted_argument(entry.name) + " takes no value", true);
        }
        entry.apply(parsed, {});
      } else {
        entry.apply(parsed, equals != std::string_view::npos ? argument.substr(equals + 1)
                                                             : value_after(at, entry.name));
      }
      continue;
    }
    for (std::size_t letter = 1; letter < argument.size(); ++letter) {
      const option_entry* entry = find_short(argument[letter]);
      if (entry == nullptr) {
        std::string name = "-";
        name += argument[letter];
        throw usage_error("unknown option " + quoted_argument(name), true);
      }
      if (entry->value_name.empty()) {
        entry->apply(parsed, {});
        continue;
      }
      const std::string name{'-', argument[letter]};
      entry->apply(parsed, letter + 1 < argument.size() ? argument.substr(letter + 1)
                                                        : value_after(at, name));
      break;
    }
  }
}

// A join's INPUT and OUTPUT: OUTPUT the second path or --output's FILE,
// else standard output.
void settle_output(settings& parsed) {
  const std::vector<std::string_view>& paths = parsed.paths;
  if (paths.empty()) throw usage_error(std::string("usage: ") + usage_line, true);
  const bool option = !parsed.output_option.empty();
  if (paths.size() > 2) throw usage_error("extra argument " + quoted_argument(paths[2]), true);
  if (option && paths.size() == 2) {
    throw usage_error("two outputs: " + quoted_argument(paths[1]) + " and --output " +
                          quoted_argument(parsed.output_option),
                      true);
  }
  parsed.output = option              ? parsed.output_option
                  : paths.size() == 2 ? paths[1]
                                      : standard_stream_path;
  refuse_dash_name("OUTPUT", parsed.output, "file");
}

// The FILEs of --csv or --tsv (a join, --check, --explain or --export): at
// least one, standard input at most once; a join's output is --output's
// FILE or standard output, never a path.
void settle_files(settings& parsed) {
  const std::string option(parsed.files_option);
  if (parsed.paths.empty()) throw usage_error(option + " takes at least one FILE", true);
  const auto stdin_paths =
      std::count(parsed.paths.begin(), parsed.paths.end(), std::string_view(standard_stream_path));
  if (stdin_paths > 1) {
    throw usage_error(option + " takes standard input ('-') as one FILE only", true);
  }
  if (!parsed.to_given) parsed.to = parsed.files;
  if (parsed.mode != run_mode::join) return;
  parsed.output = parsed.output_option.empty() ? standard_stream_path : parsed.output_option;
  refuse_dash_name("OUTPUT", parsed.output, "file");
}

// What a mode does, in a message: "to check CSV files".
std::string_view verb_of(run_mode mode) {
  return mode == run_mode::check        ? "check"
         : mode == run_mode::explain    ? "explain"
         : mode == run_mode::export_sql ? "export"
                                        : "join";
}

// An INPUT whose name says CSV or TSV, given without --csv or --tsv: most
// likely FILEs given without the option, and read in the text format the
// second of them would be replaced as OUTPUT. Refused, unless --text asks
// for the text format, with the command that reads them as FILEs.
void refuse_delimited_input(const settings& parsed) {
  if (parsed.text_given || parsed.paths.empty()) return;
  const table_format named = named_format(parsed.paths[0]);
  if (named == table_format::text) return;
  const std::string kind = named == table_format::tsv ? "TSV" : "CSV";
  throw usage_error(shell_word(parsed.paths[0]) + " looks like a " + kind + " file; to " +
                    std::string(verb_of(parsed.mode)) + " " + kind +
                    " files: " + command_for_files(parsed, named));
}

// The mode the options name, with the paths it takes; a usage error for
// modes given together or paths that do not fit the mode.
void settle_mode(settings& parsed) {
  const auto& modes = parsed.modes_named;
  if (modes.help) {
    parsed.mode = run_mode::help;
    return;
  }
  if (modes.version) {
    parsed.mode = run_mode::version;
    return;
  }
  const bool exporting = !parsed.export_directory.empty();
  std::vector<std::string_view> named;
  if (modes.explain) named.push_back("--explain");
  if (exporting) named.push_back("--export");
  if (modes.check) named.push_back("--check");
  if (named.size() > 1) {
    std::string message(named[0]);
    for (std::size_t at = 1; at < named.size(); ++at) {
      message += at + 1 == named.size() ? " and " : ", ";
      message += named[at];
    }
    throw usage_error(message + " cannot be given together", true);
  }
  if (parsed.text_given && !parsed.files_option.empty()) {
    throw usage_error(
        "--text and " + std::string(parsed.files_option) + " cannot be given together", true);
  }
  if (parsed.delimiter != 0 && parsed.files == table_format::text) parsed.files = table_format::csv;
  if (modes.explain || exporting || modes.check) {
    parsed.mode = modes.explain ? run_mode::explain
                  : exporting   ? run_mode::export_sql
                                : run_mode::check;
    if (!parsed.join_option.empty()) {
      throw usage_error(
          std::string(parsed.join_option) + " cannot be given with " + std::string(named[0]), true);
    }
    if (parsed.files != table_format::text) return settle_files(parsed);
    refuse_delimited_input(parsed);
    if (parsed.paths.size() != 1) {
      std::string message = std::string(named[0]) + " takes one input";
      if (parsed.paths.size() > 1)
        message += "; extra argument " + quoted_argument(parsed.paths[1]);
      throw usage_error(message, true);
    }
    return;
  }
  if (parsed.files != table_format::text) return settle_files(parsed);
  refuse_delimited_input(parsed);
  settle_output(parsed);
}

}  // namespace

settings parse_options(const std::vector<std::string_view>& arguments) {
  settings parsed;
  read_arguments(arguments, parsed);
  settle_mode(parsed);
  return parsed;
}

char file_delimiter(const settings& options, std::string_view path) {
  if (options.delimiter != 0) return options.delimiter;
  const table_format named = named_format(path);
  return delimiter_of(named != table_format::text ? named : options.files);
}

std::string command_for_files(const settings& options, table_format format) {
  std::string command = format == table_format::tsv ? "natjoin --tsv" : "natjoin --csv";
  // Appended a piece at a time: GCC 12 warns of `" " + std::string` here.
  const auto add = [&command](std::string_view piece, const std::string& word) {
    command += piece;
    command += word;
  };
  if (options.mode != run_mode::join) add(" --", std::string(verb_of(options.mode)));
  if (options.mode == run_mode::export_sql) add(" ", shell_word(options.export_directory));
  // A join's second path that does not look like a FILE was meant as OUTPUT.
  std::string_view output = options.output_option;
  std::vector<std::string_view> files = options.paths;
  if (options.mode == run_mode::join && output.empty() && files.size() == 2 &&
      named_format(files[1]) == table_format::text) {
    output = files[1];
    files.pop_back();
  }
  if (!output.empty()) add(" -o ", shell_word(output));
  // A FILE that starts with "-" is read as one only after "--".
  if (std::any_of(files.begin(), files.end(),
                  [](std::string_view path) { return path.size() > 1 && path[0] == '-'; })) {
    command += " --";
  }
  for (const std::string_view path : files) add(" ", shell_word(path));
  return command;
}

void apply_environment(settings& into, const std::function<const char*(const char*)>& environment,
                       std::size_t available_threads, std::uint64_t default_budget) {
  const auto set = [&](const char* name) -> const char* {
    const char* value = environment(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
  };
  if (const char* count = set("NATJOIN_THREADS"); into.threads == 0 && count != nullptr) {
    into.threads = parse_threads(count);
    if (into.threads == 0) {
      throw usage_error("NATJOIN_THREADS takes a number from 1 to 1024" + not_value(count));
    }
  }
  if (into.threads == 0) into.threads = available_threads;
  if (!into.budget_given) into.budget.bytes = default_budget;
  if (!into.temp_dir_given) into.budget.temp_parent = default_temp_dir(environment);
  const auto switched_on = [&](const char* name) {
    const char* value = set(name);
    return value != nullptr && std::string_view(value) != "0";
  };
  if (into.pause == pause_choice::by_default) {
    if (switched_on("NATJOIN_PAUSE")) into.pause = pause_choice::asked;
    if (switched_on("NATJOIN_NO_PAUSE")) into.pause = pause_choice::refused;
  }
  // For tests: every relation kept on disk and every join spilled, in
  // blocks of at most this many rows.
  if (const char* rows = set("NATJOIN_SPILL_BLOCK_ROWS")) {
    into.budget.block_rows = static_cast<std::size_t>(std::strtoull(rows, nullptr, 10));
  }
}

namespace {

// "  -t, --threads N": an option's names and value as --help shows them.
std::string shown_names(const option_entry& entry) {
  std::string name = "  ";
  if (entry.short_name != 0) {
    name += '-';
    name += entry.short_name;
    name += ", ";
  } else {
    name += "    ";
  }
  name += entry.name;
  if (!entry.value_name.empty()) {
    name += ' ';
    name += entry.value_name;
  }
  return name;
}

// Appends `start` and then `help` from `column` on, wrapped at word
// boundaries within 79 columns.
void append_wrapped(std::string& text, std::string line, std::size_t column,
                    std::string_view help) {
  constexpr std::size_t line_width = 79;
  line.resize(column, ' ');
  bool line_empty = true;
  while (!help.empty()) {
    const std::size_t word_end = std::min(help.find(' '), help.size());
    const std::string_view word = help.substr(0, word_end);
    if (!line_empty && line.size() + 1 + word.size() > line_width) {
      text += line + '\n';
      line.assign(column, ' ');
      line_empty = true;
    }
    if (!line_empty) line += ' ';
    line += word;
    line_empty = false;
    help.remove_prefix(std::min(word_end + 1, help.size()));
  }
  text += line + '\n';
}

}  // namespace

std::string usage_text() {
  std::string text = "Usage: ";
  text += usage_line;
  text +=
      "\n"
      "  or:  natjoin [OPTION]... --explain INPUT\n"
      "  or:  natjoin [OPTION]... --export DIR INPUT\n"
      "  or:  natjoin [OPTION]... --check INPUT\n"
      "  or:  natjoin [OPTION]... --csv|--tsv [--check|--explain|--export DIR] FILE...\n"
      "  or:  natjoin [OPTION]... -d CHAR [--check|--explain|--export DIR] FILE...\n"
      "Write the relations of INPUT and their natural join, the relation \"result\",\n"
      "to OUTPUT or standard output. With --csv, --tsv or -d, join the FILEs, each\n"
      "one relation with a header record, and write the result alone. An INPUT\n"
      "named *.csv, *.tsv or *.tab is refused unless --text is given.\n";
  // The help texts start two columns past the widest names.
  std::size_t widest = 0;
  for (const option_entry& entry : option_table()) {
    if (entry.apply != nullptr) widest = std::max(widest, shown_names(entry).size());
  }
  for (const option_entry& entry : option_table()) {
    if (entry.apply == nullptr) {
      text += '\n';
      text += entry.help;
      text += '\n';
    } else {
      append_wrapped(text, shown_names(entry), widest + 2, entry.help);
    }
  }
  text +=
      "\n"
      "INPUT or OUTPUT - is standard input or output; options may stand anywhere,\n"
      "and a long option may be shortened to a prefix that names it alone (--mem).\n"
      "Rows list their values in the order of the attribute names (docs/format.md).\n"
      "Exit status: 0 done, 1 trouble, 2 usage error; --check: 1 when it lists a line.\n"
      "\n"
      "Full documentation: man natjoin\n";
  return text;
}

}  // namespace natjoin
