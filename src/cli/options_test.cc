#include "cli/options.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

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
      {{"--thread", "2", "in", "out"}, "error: unknown option '--thread' [help]"},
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
       "error: --memory-limit takes a size such as 512M or 4G, not 'lots'"},
      {{"-m", "1M", "in"}, "error: --memory-limit takes a size of at least 2M, not '1M'"},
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
