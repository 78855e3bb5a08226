#include "cli/options.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace natjoin {
namespace {

// The settings as a short text, so that a case states all of them at once:
// "threads=2 bytes=1024 temp=/tmp progress=always rest=in,out", or
// "error: MESSAGE".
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
    for (std::size_t at = 0; at < options.rest.size(); ++at) {
      text << (at > 0 ? "," : "") << options.rest[at];
    }
    return text.str();
  } catch (const usage_error& error) {
    return std::string("error: ") + error.what();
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
      {{"--memory-limit=1K", "--temp-dir", "d", "--no-progress", "in", "out"},
       "threads=8 bytes=1024 temp=d block=0 progress=never rest=in,out"},
      {{"--no-progress", "--progress", "in", "out"},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=always rest=in,out"},
      // The first argument that is not an option ends them: a mode and
      // everything after it are left as they are.
      {{"--threads", "2", "--explain", "--threads", "1", "in"},
       "threads=2 bytes=4096 temp=/tmp block=0 progress=default rest=--explain,--threads,1,in"},
      {{"in", "--threads", "2", "out"},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=in,--threads,2,out"},
      // A flag takes no "=VALUE": such an argument is not the option.
      {{"--progress=yes", "out"},
       "threads=8 bytes=4096 temp=/tmp block=0 progress=default rest=--progress=yes,out"},
      // Values that are not taken, and missing values.
      {{"--threads", "0", "in", "out"}, "error: --threads takes a number from 1 to 1024"},
      {{"--threads=1025", "in", "out"}, "error: --threads takes a number from 1 to 1024"},
      {{"--threads", "x2"}, "error: --threads takes a number from 1 to 1024"},
      {{"--threads"}, "error: --threads takes a number from 1 to 1024"},
      {{"--memory-limit", "lots", "in", "out"},
       "error: --memory-limit takes a size such as 512M or 4G"},
      {{"--memory-limit"}, "error: --memory-limit takes a size such as 512M or 4G"},
      {{"--temp-dir=", "in", "out"}, "error: --temp-dir takes a directory"},
      {{"--temp-dir"}, "error: --temp-dir takes a directory"},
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
      {{"in", "out"}, {{"NATJOIN_THREADS", "many"}},
       "error: NATJOIN_THREADS takes a number from 1 to 1024"},
      // Not read at all when the option gives the count.
      {{"--threads", "1", "in", "out"}, {{"NATJOIN_THREADS", "many"}},
       "threads=1 bytes=4096 temp=/tmp block=0 progress=default rest=in,out"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(parsed(each.arguments, each.environment), each.expected)
        << each.expected;
  }
}

// --help lists every option the table reads.
TEST(Options, HelpListsEveryOption) {
  const std::string help = usage_text;
  for (const option_entry& entry : option_table()) {
    EXPECT_NE(help.find("  " + std::string(entry.name) + " "), std::string::npos) << entry.name;
  }
}

}  // namespace
}  // namespace natjoin
