#include "cli/options.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "format/csv_reader.h"

namespace natjoin {
namespace {

// The settings as a short text, so that a case states all of them at once:
// "threads=2 bytes=1024 temp=/tmp progress=always rest=in,out" (with OUTPUT
// where it is not the second path, and the mode, quiet, the pause and strict
// after it when they are not the defaults), or
// "error: MESSAGE" (with " [help]" when the message points to --help).
std::string parsed(std::vector<std::string_view> arguments,
                   const std::map<std::string, std::string>& environment = {}) {
  try {
    settings options = parse_options(arguments);
    apply_environment(
        options,
        [&](const char* name) -> const char* {
          const auto found = environment.find(name);
          return found == environment.end() ? nullptr : found->second.c_str();
        },
        8, 4096);
    std::ostringstream text;
    text << "threads=" << options.threads << " bytes=" << options.budget.bytes
         << " temp=" << options.budget.temp_parent << " block=" << options.budget.block_rows
         << " progress="
         << (options.progress == progress_shown::always  ? "always"
             : options.progress == progress_shown::never ? "never"
                                                         : "default")
         << " rest=";
    for (std::size_t at = 0; at < options.paths.size(); ++at) {
      text << (at > 0 ? "," : "") << options.paths[at];
    }
    // OUTPUT, where it is not the second path.
    if (options.mode == run_mode::join &&
        (options.paths.size() != 2 || options.output != options.paths[1])) {
      text << " output=" << options.output;
    }
    const char* const modes[] = {"", " help", " version", " explain", " export", " check"};
    text << modes[static_cast<int>(options.mode)];
    if (!options.export_directory.empty()) text << "=" << options.export_directory;
    if (options.quiet) text << " quiet";
    if (options.pause == pause_choice::asked) text << " pause";
    if (options.pause == pause_choice::refused) text << " no-pause";
    if (options.strict) text << " strict";
    return text.str();
  } catch (const usage_error& error) {
    return std::string("error: ") + error.what() + (error.points_to_help ? " [help]" : "");
  }
}

TEST(Options, EachOptionReadTheSameWayInEitherForm) {
  const struct {
    std::vector<std::string_view> arguments;
    std::string expected;
  } cases[] = {
      {{"in", "out"}, "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in,out"},
      {{"--threads", "3", "in", "out"},
       "threads=3 bytes=4096 temp=/tmp block=0 progress=default rest=in,out"},
      {{"--threads=1024", "in", "out"},
       "threads=1024 bytes=4096 temp=/tmp block=0 progress=default rest=in,out"},
      {{"--memory-limit", "2M", "--temp-dir=/var/t", "in", "out"},
       "threads=8 bytes=2097152 temp=/var/t block=0 progress=default rest=in,out"},
      {{"--memory-limit=3M", "--temp-dir", "d", "--no-progress", "in", "out"},
       "threads=8 bytes=3145728 temp=d block=0 progress=never rest=in,out"},
      {{"--no-progress", "--progress", "in", "out"},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=always rest=in,out"},
      // Options before, between and after the paths; "--" ends them and
      // "-" is a path.
      {{"in", "--threads", "2", "out"},
       "threads=2 bytes=4096 temp=/tmp block=0 progress=default rest=in,out"},
      {{"in", "out", "-t", "3", "-m2M"},
       "threads=3 bytes=2097152 temp=/tmp block=0 progress=default rest=in,out"},
      {{"-t4", "in", "-m", "3072K", "out"},
       "threads=4 bytes=3145728 temp=/tmp block=0 progress=default rest=in,out"},
      {{"--", "--threads", "-"},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=--threads,-"},
      {{"-", "--", "-"}, "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=-,-"},
      {{"in", "./-o"}, "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in,./-o"},
      // A value is the next argument whatever it looks like.
      {{"--temp-dir", "-q", "in", "out"},
       "threads=8 bytes=4096 temp=-q block=0 progress=default rest=in,out"},
      // Short flags grouped, and the modes in any order with every option.
      {{"-qV"}, "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest= version quiet"},
      {{"in", "out", "--help", "--bogus-after"}, "error: unknown option '--bogus-after' [help]"},
      {{"in", "-h", "out", "x"},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in,out,x help"},
      {{"--explain", "--threads", "1", "in"},
       "threads=1 bytes=4096 temp=/tmp block=0 progress=default rest=in explain"},
      {{"in", "--no-pause", "--explain", "-q"},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in explain quiet no-pause"},
      {{"in", "--export", "dir", "-t1"},
       "threads=1 bytes=4096 temp=/tmp block=0 progress=default rest=in export=dir"},
      {{"--export=dir", "--no-progress", "-"},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=never rest=- export=dir"},
      // Unknown options, flags given a value, and paths missing or too many.
      {{"--bogus", "in", "out"}, "error: unknown option '--bogus' [help]"},
      {{"--bogus=1", "in", "out"}, "error: unknown option '--bogus' [help]"},
      {{"in", "out", "-x"}, "error: unknown option '-x' [help]"},
      {{"-qx", "in", "out"}, "error: unknown option '-x' [help]"},
      // A long option by any prefix that names it alone, its value inline
      // or next; an exact name wins over a longer one it begins (--to,
      // --tsv); a prefix of several lists them; an unknown one names the
      // option it is one or two slips from, unless two are as close.
      {{"--thread", "2", "in", "out"},
       "threads=2 bytes=4096 temp=/tmp block=0 progress=default rest=in,out"},
      {{"--mem", "3M", "--th=2", "--no-pr", "in", "out"},
       "threads=2 bytes=3145728 temp=/tmp block=0 progress=never rest=in,out"},
      {{"--q", "--str", "--expo", "d", "in"},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in export=d quiet strict"},
      {{"--to", "csv", "in"},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in output=-"},
      {{"--no", "in"},
       "error: option '--no' is ambiguous: it may be --no-pause or --no-progress [help]"},
      {{"--ex", "in"}, "error: option '--ex' is ambiguous: it may be --explain or --export [help]"},
      {{"--p", "in"}, "error: option '--p' is ambiguous: it may be --pause or --progress [help]"},
      {{"--prog=1", "in"}, "error: option '--progress' takes no value [help]"},
      {{"--mem"}, "error: option '--memory-limit' needs a value [help]"},
      {{"--treads", "2", "in"}, "error: unknown option '--treads'; did you mean --threads? [help]"},
      {{"--quite", "in"}, "error: unknown option '--quite'; did you mean --quiet? [help]"},
      {{"--memroy-limit=2M", "in"},
       "error: unknown option '--memroy-limit'; did you mean --memory-limit? [help]"},
      {{"--ouptut", "o", "in"}, "error: unknown option '--ouptut'; did you mean --output? [help]"},
      {{"--chekc", "in"}, "error: unknown option '--chekc'; did you mean --check? [help]"},
      {{"--x", "in"}, "error: unknown option '--x' [help]"},
      {{"--qx", "in"}, "error: unknown option '--qx' [help]"},
      {{"--verbose", "in"}, "error: unknown option '--verbose' [help]"},
      {{"--=1", "in"}, "error: unknown option '--' [help]"},
      {{"--progress=yes", "in", "out"}, "error: option '--progress' takes no value [help]"},
      {{"in", "--strict", "out"},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in,out strict"},
      {{"--strict=1", "in", "out"}, "error: option '--strict' takes no value [help]"},
      {{}, "error: usage: natjoin [OPTION]... INPUT [OUTPUT] [help]"},
      {{"in", "out", "more"}, "error: extra argument 'more' [help]"},
      // OUTPUT as a path, by --output, or standard output; not two of them.
      {{"in"}, "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in output=-"},
      {{"in", "-o", "out"},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in output=out"},
      {{"--output=out", "in"},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in output=out"},
      {{"-oout", "-", "-t2"},
       "threads=2 bytes=4096 temp=/tmp block=0 progress=default rest=- output=out"},
      {{"in", "-o", "-"},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in output=-"},
      {{"in", "out", "-o", "other"}, "error: two outputs: 'out' and --output 'other' [help]"},
      {{"-o", "other", "in", "out"}, "error: two outputs: 'out' and --output 'other' [help]"},
      {{"-o", "out", "in", "out", "more"}, "error: extra argument 'more' [help]"},
      {{"in", "--output", "-x"},
       "error: OUTPUT '-x' looks like an option; write './-x' for a file of that name [help]"},
      {{"--", "in", "-o"},
       "error: OUTPUT '-o' looks like an option; write './-o' for a file of that name [help]"},
      {{"--explain"}, "error: --explain takes one input [help]"},
      {{"--explain", "in", "out"}, "error: --explain takes one input; extra argument 'out' [help]"},
      {{"--export", "dir"}, "error: --export takes one input [help]"},
      {{"--check", "a", "b", "c"}, "error: --check takes one input; extra argument 'b' [help]"},
      {{"--export", "-d", "in"},
       "error: DIR '-d' looks like an option; write './-d' for a directory of that name [help]"},
      {{"--export", "dir", "--explain", "in"},
       "error: --explain and --export cannot be given together [help]"},
      // --csv and --tsv take --export and --strict: every path a FILE.
      {{"--export", "dir", "--csv", "a", "b", "-"},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=a,b,- export=dir"},
      {{"--tsv", "--export=dir"}, "error: --tsv takes at least one FILE [help]"},
      {{"--csv", "--export", "dir", "-o", "out", "a"},
       "error: --output cannot be given with --export [help]"},
      {{"--csv", "--strict", "a", "b"},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=a,b output=- strict"},
      // Values that are not taken, and missing values.
      // Values that are not taken name the value; a missing one is a
      // mistake in the shape of the command line.
      {{"--threads", "0", "in", "out"}, "error: --threads takes a number from 1 to 1024, not '0'"},
      {{"--threads=1025", "in", "out"},
       "error: --threads takes a number from 1 to 1024, not '1025'"},
      {{"--threads", "x2"}, "error: --threads takes a number from 1 to 1024, not 'x2'"},
      {{"-t", ""}, "error: --threads takes a number from 1 to 1024, not ''"},
      {{"--threads"}, "error: option '--threads' needs a value [help]"},
      {{"in", "out", "-t"}, "error: option '-t' needs a value [help]"},
      {{"--memory-limit", "lots", "in", "out"},
       "error: --memory-limit takes a size such as 512M, 512MB or 1.5G, not 'lots'"},
      {{"-m", "1M", "in"}, "error: --memory-limit takes a size of at least 2M, not '1M'"},
      // Sizes as DuckDB's memory_limit takes them (KB, MB, GB powers of
      // 1000; KiB, MiB, GiB powers of 1024), the letter alone as before.
      {{"-m", "512MB", "in", "out"},
       "threads=8 bytes=512000000 temp=/tmp block=0 progress=default rest=in,out"},
      {{"-m512MiB", "in", "out"},
       "threads=8 bytes=536870912 temp=/tmp block=0 progress=default rest=in,out"},
      {{"--memory-limit=1GB", "in", "out"},
       "threads=8 bytes=1000000000 temp=/tmp block=0 progress=default rest=in,out"},
      {{"--mem", "1.5G", "in", "out"},
       "threads=8 bytes=1610612736 temp=/tmp block=0 progress=default rest=in,out"},
      {{"-m", "2.5mb", "in", "out"},
       "threads=8 bytes=2500000 temp=/tmp block=0 progress=default rest=in,out"},
      {{"-m", "2MB", "in"}, "error: --memory-limit takes a size of at least 2M, not '2MB'"},
      {{"-m", "1.5", "in"},
       "error: --memory-limit takes a size such as 512M, 512MB or 1.5G, not '1.5'"},
      {{"-m", "1 G", "in"},
       "error: --memory-limit takes a size such as 512M, 512MB or 1.5G, not '1 G'"},
      {{"-m", "2047K", "in"}, "error: --memory-limit takes a size of at least 2M, not '2047K'"},
      {{"--memory-limit"}, "error: option '--memory-limit' needs a value [help]"},
      {{"--temp-dir=", "in", "out"}, "error: --temp-dir takes a directory, not ''"},
      {{"--temp-dir"}, "error: option '--temp-dir' needs a value [help]"},
      {{"--export="}, "error: --export takes a directory, not ''"},
      {{"--output=", "in"}, "error: --output takes a file name, not ''"},
      {{"in", "--to", "CSV"}, "error: --to takes csv, tsv or text, not 'CSV'"},
      {{"in", "out", "--memory-limit"}, "error: option '--memory-limit' needs a value [help]"},
  };
  for (const auto& each : cases) {
    std::string name;
    for (const std::string_view argument : each.arguments) name += std::string(argument) + " ";
    EXPECT_EQ(parsed(each.arguments), each.expected) << name;
  }
}

// A name that says CSV or TSV, in any case, also before ".gz" or ".zst";
// near misses say neither.
TEST(Options, NamesThatSayCsvOrTsv) {
  const struct {
    std::string_view path;
    table_format named;
  } cases[] = {
      {"cities.csv", table_format::csv},
      {"dir/A.CSV", table_format::csv},
      {"c.Csv.gz", table_format::csv},
      {"c.csv.ZST", table_format::csv},
      {"zones.tsv", table_format::tsv},
      {"zone.tab", table_format::tsv},
      {"iso3166.TAB.gz", table_format::tsv},
      {"x.tsv.zst", table_format::tsv},
      {".csv", table_format::csv},
      {"in.txt", table_format::text},
      {"csv", table_format::text},
      {"a.csvx", table_format::text},
      {"a.csv.bz2", table_format::text},
      {"a.gz", table_format::text},
      {"a.csv.gz.gz", table_format::text},
      {"a_csv", table_format::text},
      {"-", table_format::text},
      {"a.tsv/", table_format::text},
  };
  for (const auto& each : cases) EXPECT_EQ(named_format(each.path), each.named) << each.path;
}

// The settings of a command line with FILEs: the output's format, then
// each FILE with the delimiter it is read with ("a.csv=, -=\t"), or the
// error as parsed() gives it.
std::string files_read(std::vector<std::string_view> arguments) {
  try {
    const settings options = parse_options(arguments);
    const char* const formats[] = {"text", "csv", "tsv"};
    std::string text = std::string("to=") + formats[static_cast<int>(options.to)];
    for (const std::string_view path : options.paths) {
      const char delimiter = file_delimiter(options, path);
      text += ' ';
      text += path;
      text += '=';
      text += delimiter == '\t' ? std::string("\\t") : std::string(1, delimiter);
    }
    return text;
  } catch (const usage_error& error) {
    return std::string("error: ") + error.what() + (error.points_to_help ? " [help]" : "");
  }
}

TEST(Options, EachFileReadWithTheDelimiterItsNameOrTheOptionsSay) {
  const struct {
    std::vector<std::string_view> arguments;
    std::string expected;
  } cases[] = {
      // A FILE's name says its format whatever the flag; the flag gives the
      // rest, standard input among them, and the output.
      {{"--csv", "a.csv", "b.TSV", "c.tab.gz", "d.txt", "-"},
       "to=csv a.csv=, b.TSV=\\t c.tab.gz=\\t d.txt=, -=,"},
      {{"--tsv", "a.csv", "b.tsv", "d", "-"}, "to=tsv a.csv=, b.tsv=\\t d=\\t -=\\t"},
      {{"--tsv", "--to", "text", "a.csv"}, "to=text a.csv=,"},
      // --delimiter: every FILE, and alone it makes them FILEs with a CSV
      // result.
      {{"-d", ";", "a.csv", "b.tsv", "-"}, "to=csv a.csv=; b.tsv=; -=;"},
      {{"--delimiter=|", "a"}, "to=csv a=|"},
      {{"--delim", "\\t", "a"}, "to=csv a=\\t"},
      {{"-d\t", "a"}, "to=csv a=\\t"},
      {{"--tsv", "-d", ";", "a"}, "to=tsv a=;"},
      {{"-d", ",", "--to", "tsv", "a"}, "to=tsv a=,"},
      {{"-d", ";", "--check", "a", "b"}, "to=csv a=; b=;"},
      {{"-d", ";"}, "error: --delimiter takes at least one FILE [help]"},
      {{"-d", ";", "a", "out.csv"}, "to=csv a=; out.csv=;"},
      {{"-d", ";;", "a"},
       "error: --delimiter takes one byte such as ';', '|' or '\\t', other than '\"', not ';;'"},
      {{"-d", "", "a"},
       "error: --delimiter takes one byte such as ';', '|' or '\\t', other than '\"', not ''"},
      {{"-d", "\"", "a"},
       "error: --delimiter takes one byte such as ';', '|' or '\\t', other than '\"', not '\"'"},
      {{"-d", "\n", "a"},
       "error: --delimiter takes one byte such as ';', '|' or '\\t', other than '\"', not '\n'"},
      {{"-d"}, "error: option '-d' needs a value [help]"},
      // --text: INPUT in the text format whatever its name; not with FILEs.
      {{"--text", "cities.csv", "out.csv"}, "to=text cities.csv=, out.csv=,"},
      {{"--text", "--csv", "a"}, "error: --text and --csv cannot be given together [help]"},
      {{"-d;", "--text", "a"}, "error: --text and --delimiter cannot be given together [help]"},
  };
  for (const auto& each : cases) {
    std::string name;
    for (const std::string_view argument : each.arguments) name += std::string(argument) + " ";
    EXPECT_EQ(files_read(each.arguments), each.expected) << name;
  }
}

// An INPUT whose name says CSV or TSV, without --csv, --tsv or --text: a
// usage error that gives the command reading the paths as FILEs, in the
// mode asked, quoted for the shell where a path needs it.
TEST(Options, InputNamedAsCsvOrTsvIsRefused) {
  const struct {
    std::vector<std::string_view> arguments;
    std::string expected;
  } cases[] = {
      {{"cities.csv", "admin1.csv"},
       "error: cities.csv looks like a CSV file; to join CSV files: natjoin --csv cities.csv "
       "admin1.csv"},
      {{"-t", "2", "zones.TAB", "iso3166.tab"},
       "error: zones.TAB looks like a TSV file; to join TSV files: natjoin --tsv zones.TAB "
       "iso3166.tab"},
      {{"c.csv.gz"},
       "error: c.csv.gz looks like a CSV file; to join CSV files: natjoin --csv c.csv.gz"},
      {{"cities.csv", "out.txt"},
       "error: cities.csv looks like a CSV file; to join CSV files: natjoin --csv -o out.txt "
       "cities.csv"},
      {{"cities.csv", "-o", "r.csv"},
       "error: cities.csv looks like a CSV file; to join CSV files: natjoin --csv -o r.csv "
       "cities.csv"},
      {{"z.tsv", "c.csv", "more.csv"},
       "error: z.tsv looks like a TSV file; to join TSV files: natjoin --tsv z.tsv c.csv more.csv"},
      {{"--check", "a.csv"},
       "error: a.csv looks like a CSV file; to check CSV files: natjoin --csv --check a.csv"},
      {{"--explain", "a.tsv"},
       "error: a.tsv looks like a TSV file; to explain TSV files: natjoin --tsv --explain a.tsv"},
      {{"--export", "my dir", "a.csv"},
       "error: a.csv looks like a CSV file; to export CSV files: natjoin --csv --export 'my dir' "
       "a.csv"},
      {{"it's.csv", "$(x).csv"},
       "error: 'it'\\''s.csv' looks like a CSV file; to join CSV files: natjoin --csv "
       "'it'\\''s.csv' '$(x).csv'"},
      {{"--", "-x.csv"},
       "error: -x.csv looks like a CSV file; to join CSV files: natjoin --csv -- -x.csv"},
      // Other names, standard input, an OUTPUT so named, and --text.
      {{"in.txt", "out.csv"}, "to=text in.txt=, out.csv=,"},
      {{"-", "out.tsv"}, "to=text -=, out.tsv=\\t"},
      {{"--text", "a.csv"}, "to=text a.csv=,"},
  };
  for (const auto& each : cases) {
    std::string name;
    for (const std::string_view argument : each.arguments) name += std::string(argument) + " ";
    EXPECT_EQ(files_read(each.arguments), each.expected) << name;
  }
}

TEST(Options, EnvironmentFillsWhatTheOptionsLeftOpen) {
  const struct {
    std::vector<std::string_view> arguments;
    std::map<std::string, std::string> environment;
    std::string expected;
  } cases[] = {
      {{"in", "out"},
       {{"NATJOIN_THREADS", "5"}, {"TMPDIR", "/scratch"}, {"NATJOIN_SPILL_BLOCK_ROWS", "2"}},
       "threads=5 bytes=4096 temp=/scratch block=2 progress=default rest=in,out"},
      // The options win.
      {{"--threads", "2", "--temp-dir", "here", "in", "out"},
       {{"NATJOIN_THREADS", "5"}, {"TMPDIR", "/scratch"}},
       "threads=2 bytes=4096 temp=here block=0 progress=default rest=in,out"},
      // A setting that is empty is not set.
      {{"in", "out"},
       {{"NATJOIN_THREADS", ""}, {"TMPDIR", ""}},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in,out"},
      {{"in", "out"},
       {{"NATJOIN_THREADS", "many"}},
       "error: NATJOIN_THREADS takes a number from 1 to 1024, not 'many'"},
      // Not read at all when the option gives the count.
      {{"--threads", "1", "in", "out"},
       {{"NATJOIN_THREADS", "many"}},
       "threads=1 bytes=4096 temp=/tmp block=0 progress=default rest=in,out"},
      // NATJOIN_PAUSE and NATJOIN_NO_PAUSE: set to anything but "0"; a
      // refusal wins over a request, and an option over both.
      {{"in", "out"},
       {{"NATJOIN_NO_PAUSE", "1"}},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in,out no-pause"},
      {{"in", "out"},
       {{"NATJOIN_NO_PAUSE", "0"}},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in,out"},
      {{"in", "out"},
       {{"NATJOIN_PAUSE", "1"}},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in,out pause"},
      {{"in", "out"},
       {{"NATJOIN_PAUSE", "0"}},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in,out"},
      {{"in", "out"},
       {{"NATJOIN_PAUSE", "1"}, {"NATJOIN_NO_PAUSE", "1"}},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in,out no-pause"},
      {{"--pause", "in", "out"},
       {{"NATJOIN_NO_PAUSE", "1"}},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in,out pause"},
      {{"in", "out", "--no-pause"},
       {{"NATJOIN_PAUSE", "1"}},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in,out no-pause"},
      // The last of --pause and --no-pause is the one that counts.
      {{"--pause", "in", "out", "--no-pause"},
       {},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in,out no-pause"},
      {{"--no-pause", "--pause", "in", "out"},
       {},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in,out pause"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(parsed(each.arguments, each.environment), each.expected) << each.expected;
  }
}

// --help lists every option of the table under its group's heading, each
// name with its short form and value, and every help text starts in one
// column.
TEST(Options, HelpListsEveryOptionAligned) {
  const std::string help = usage_text();
  std::size_t column = 0;
  std::size_t heading_at = 0;
  for (const option_entry& entry : option_table()) {
    if (entry.apply == nullptr) {
      const std::size_t at = help.find("\n\n" + std::string(entry.help) + "\n");
      ASSERT_NE(at, std::string::npos) << entry.help;
      EXPECT_GT(at, heading_at) << entry.help;
      heading_at = at;
      continue;
    }
    std::string line_start = "      ";
    if (entry.short_name != 0) {
      line_start[2] = '-';
      line_start[3] = entry.short_name;
      line_start[4] = ',';
    }
    line_start += entry.name;
    if (!entry.value_name.empty()) {
      line_start += ' ';
      line_start += entry.value_name;
    }
    const std::size_t at = help.find("\n" + line_start + "  ");
    ASSERT_NE(at, std::string::npos) << entry.name;
    EXPECT_GT(at, heading_at) << entry.name;
    const std::size_t text = help.find_first_not_of(' ', at + 1 + line_start.size());
    const std::size_t first_line = help.find('\n', text) - text;
    EXPECT_EQ(help.substr(text, first_line), entry.help.substr(0, first_line)) << entry.name;
    if (column == 0) column = text - at - 1;
    EXPECT_EQ(text - at - 1, column) << entry.name;
  }
  for (std::size_t start = 0, end; start < help.size(); start = end + 1) {
    end = help.find('\n', start);
    EXPECT_LT(end - start, 80u) << help.substr(start, end - start);
  }
}

}  // namespace
}  // namespace natjoin
