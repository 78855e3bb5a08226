// natjoin INPUT OUTPUT: echoes the relations of INPUT and their natural join
// into OUTPUT. Maps arguments, files and failures to messages and exit
// statuses; the run itself is natjoin::run.

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>

#include "driver.h"
#include "platform.h"

namespace {

// These two statuses are promised to callers in usage_text below, so the numbers and that text
// have to change together.
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

constexpr const char* usage_text =
    "usage: natjoin INPUT OUTPUT\n"
    "       natjoin --explain INPUT\n"
    "\n"
    "Reads the relations in INPUT, writes them back to OUTPUT (attributes in name\n"
    "order) and ends OUTPUT with their natural join, the relation \"result\".\n"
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
    "and output are the same file, or memory runs out; 2 on a usage error.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --explain  describe the joins of INPUT instead of writing OUTPUT\n"
    "      --version  show the version and exit\n";

// Builds no string of its own, which suits the handlers in main that call it after memory has run
// out.
void report(const char* what) {
  std::fputs("natjoin: ", stderr);
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // Without arguments this is the empty text, which matches no option, so control falls through to
  // the argc check.
  const std::string_view first_argument = argc > 1 ? argv[1] : "";
  if (first_argument == "--help" || first_argument == "-h") {
    std::fputs(usage_text, stdout);
    return 0;
  }
  if (first_argument == "--version") {
    std::puts("natjoin " NATJOIN_VERSION);
    return 0;
  }
  // Tested before the general count, so that a lone --explain gets its own message; argc is 3 for
  // the program, the option and one input.
  const bool explaining = first_argument == "--explain";
  if (explaining && argc != 3) {
    report("--explain takes one input");
    return exit_usage;
  }
  if (argc < 3) {
    report("usage: natjoin INPUT OUTPUT (natjoin --help for more)");
    return exit_usage;
  }
  try {
    if (explaining) {
      const natjoin::input_file input = natjoin::read_input_file(argv[2]);
      natjoin::standard_output output;
      natjoin::explain(input.bytes, input.storage, output, true);
      return 0;
    }
    // The input is read in full before the output is opened, and declared first so that it
    // outlives the output that is written from its bytes.
    const natjoin::input_file input = natjoin::read_input_file(argv[1]);
    natjoin::output_file output(argv[2], input.identity);
    natjoin::run(input.bytes, input.storage, output, true);
    // Closed inside the try rather than left to the destructor, so that an exception from closing
    // still becomes a message and status 1.
    output.close();
  } catch (const natjoin::file_error& error) {
    report(error.what());
    return exit_failure;
  } catch (const std::bad_alloc&) {
    report("out of memory");
    return exit_failure;
  } catch (const std::length_error&) {
    // Standard containers throw this when asked for more than max_size() elements, so it is
    // reported like a failed allocation.
    report("out of memory");
    return exit_failure;
  } catch (const std::overflow_error&) {
    // The number is 2^64 - 1, the largest count a std::uint64_t holds.
    report("the result has more than 18446744073709551615 rows");
    return exit_failure;
  }
  // Reached only after a completed write: --explain returns earlier, and each handler returns its
  // own status.
  natjoin::pause_step();
  return 0;
}
