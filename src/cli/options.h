// The command line of natjoin: every option it takes, described once in one
// table, read by one loop, and the settings they give together with the
// environment (NATJOIN_THREADS, TMPDIR, NATJOIN_SPILL_BLOCK_ROWS).
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "spill/spill.h"

namespace natjoin {

// Whether the progress line is drawn: by default on a terminal only.
enum class progress_shown { by_default, always, never };

struct settings {
  // 0 until an option or the environment gives a count.
  std::size_t threads = 0;
  memory_budget budget;
  bool budget_given = false;
  bool temp_dir_given = false;
  progress_shown progress = progress_shown::by_default;
  // -q, --quiet: no warnings.
  bool quiet = false;
  // The arguments after the options: a mode (--help, --version, --explain,
  // --export, --check) and the paths.
  std::vector<std::string_view> rest;
};

// A mistake on the command line or in the environment: what() is the
// message without the "natjoin: " prefix; the exit status is 2.
class usage_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One option of the table: its name, whether it takes a value ("--name
// VALUE" or "--name=VALUE"; a missing value is the empty text), and what it
// does to the settings (throwing usage_error for a value it does not take).
struct option_entry {
  std::string_view name;
  bool takes_value;
  void (*apply)(settings& into, std::string_view value);
};

// Every option, in the order --help lists them.
const std::vector<option_entry>& option_table();

// The options at the front of `arguments` (argv without the program name),
// each as the table says; the first argument that is not one of them ends
// the options, and it and every argument after it go to `rest`.
settings parse_options(const std::vector<std::string_view>& arguments);

// Fills in what the options left open, from `environment` (a variable's
// value, or null when it is not set): the thread count from
// NATJOIN_THREADS, else `available_threads`; the budget's default of
// `default_budget`; the temporary directory's parent from TMPDIR; and the
// test knob NATJOIN_SPILL_BLOCK_ROWS. An option always wins over the
// environment.
void apply_environment(settings& into, const std::function<const char*(const char*)>& environment,
                       std::size_t available_threads, std::uint64_t default_budget);

// The text --help prints.
extern const char* const usage_text;

}  // namespace natjoin
