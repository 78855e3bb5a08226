#include "os/temp_dir.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/temp_dir_calls.h"

namespace natjoin {

namespace os {

[[noreturn]] void cannot_write_temporary(const std::string& path, int error) {
  throw file_error("cannot write temporary file " + quoted_path(path) + ": " +
                   std::strerror(error));
}

[[noreturn]] void cannot_use_parent(const std::string& parent, int error) {
  throw file_error("cannot use " + quoted_path(parent) +
                   " for temporary files: " + std::strerror(error));
}

}  // namespace os

namespace {

using os::cannot_use_parent;
using os::cannot_write_temporary;

// What a signal handler removes: the run's temporary directory, the one
// file that may be between being made and leaving it (as
// os::temp_file_reference names it), and the output being written beside
// OUTPUT. Plain arrays and flags, which a handler may read at any moment.
constexpr std::size_t longest_temp_path = 4096;
char temp_directory_path[longest_temp_path];
char temp_file_path[longest_temp_path];
char pending_output_path[longest_temp_path];
volatile std::sig_atomic_t temp_directory_made = 0;
volatile std::sig_atomic_t temp_file_pending = 0;
volatile std::sig_atomic_t output_pending = 0;
// The directory being made beside --export's DIR, and the paths of the files
// made in it, each published whole before the handler may see it: a list
// from the latest, which only grows while the directory is pending.
struct pending_file {
  std::string path;
  const pending_file* earlier = nullptr;
};
char pending_directory_path[longest_temp_path];
volatile std::sig_atomic_t directory_pending = 0;
std::atomic<const pending_file*> latest_pending_file = nullptr;
// How many of the three (the directory, the pending output, the directory
// beside DIR) have the handlers installed; only the main thread changes it.
int handler_holders = 0;

// Removes the run's temporary directory, if it has one, for a run that ends
// at once: only calls a signal handler may make.
void remove_temporary_files() {
  if (output_pending) os::remove_file_now(pending_output_path);
  if (directory_pending) {
    for (const pending_file* file = latest_pending_file; file != nullptr; file = file->earlier) {
      os::remove_file_now(file->path.c_str());
    }
    os::remove_directory_now(pending_directory_path);
  }
  if (!temp_directory_made) return;
  if (temp_file_pending) os::remove_temp_file_now(temp_file_path);
  os::remove_directory_now(temp_directory_path);
}

extern "C" void remove_temporary_and_end(int signal_number) {
  // The code the signal interrupted finds errno as it left it, for the
  // moment until the signal is delivered again.
  const int interrupted_errno = errno;
  remove_temporary_files();
  // The signal's own ending, as if natjoin had never caught it: raised
  // again with its default handling, it is delivered once the handler
  // returns (it is blocked until then), and the exit status names it.
  os::default_handling(signal_number);
  std::raise(signal_number);
  errno = interrupted_errno;
}

// The signals the handlers are installed for (os::catch_ending_signals):
// only those whose handling was the default. One ignored when the run
// started (as nohup ignores SIGHUP, or a shell SIGINT for a command in the
// background) stays ignored, and one a host program handles itself
// (libFuzzer's SIGALRM, which times its runs) stays its.
void install_removing_handlers() {
  if (handler_holders++ > 0) return;
  os::catch_ending_signals(remove_temporary_and_end);
}

void restore_signal_handlers() {
  if (--handler_holders > 0) return;
  os::release_ending_signals();
}

// PARENT/natjoin-XXXXXX, where the run's temporary directory is made.
std::string temp_pattern(const std::string& parent) {
  std::string pattern = parent.empty() ? std::string(".") : parent;
  if (pattern.back() != '/') pattern += '/';
  pattern += "natjoin-XXXXXX";
  return pattern;
}

}  // namespace

std::string default_temp_dir() {
  return default_temp_dir([](const char* name) { return std::getenv(name); });
}

void remove_output_on_signal(const std::string& path) {
  if (path.size() >= longest_temp_path) return;
  std::memcpy(pending_output_path, path.c_str(), path.size() + 1);
  output_pending = 1;
  install_removing_handlers();
}

void keep_output_after_signal() {
  if (!output_pending) return;
  output_pending = 0;
  restore_signal_handlers();
}

void remove_directory_on_signal(const std::string& path) {
  if (path.size() >= longest_temp_path) return;
  std::memcpy(pending_directory_path, path.c_str(), path.size() + 1);
  directory_pending = 1;
  install_removing_handlers();
}

void remove_file_on_signal(const std::string& path) {
  if (!directory_pending) return;
  auto* file = new pending_file{path, latest_pending_file};
  latest_pending_file = file;
}

void keep_directory_after_signal() {
  if (!directory_pending) return;
  directory_pending = 0;
  const pending_file* file = latest_pending_file.exchange(nullptr);
  while (file != nullptr) {
    const pending_file* earlier = file->earlier;
    delete file;
    file = earlier;
  }
  restore_signal_handlers();
}

void end_for_a_closed_pipe() {
  // With SIGPIPE ignored the write failed with EPIPE instead, and no handler
  // removed the directory: it is removed here, before the same ending.
  remove_temporary_files();
  // The signal's own quiet end, which SIGPIPE would have given had it not
  // been ignored when natjoin started.
  os::raise_closed_pipe();
  std::_Exit(128 + 13);
}

void check_temp_parent(const std::string& parent) {
  const int problem = os::temp_parent_problem(parent);
  if (problem != 0) cannot_use_parent(parent, problem);
}

temp_directory::temp_directory(const std::string& parent) {
  const std::string pattern = temp_pattern(parent);
  if (pattern.size() >= longest_temp_path - 32) cannot_use_parent(parent, ENAMETOOLONG);
  path_ = os::make_temp_directory(parent, pattern, descriptor_);
  std::memcpy(temp_directory_path, path_.c_str(), path_.size() + 1);
  temp_directory_made = 1;
  install_removing_handlers();
}

temp_directory::~temp_directory() {
  temp_directory_made = 0;
  restore_signal_handlers();
  os::remove_temp_directory(path_, descriptor_);
}

int temp_directory::create_file(std::string& path) {
  const std::string name = "spill-" + std::to_string(++files_);
  path = path_ + "/" + name;
  const std::string& reference = os::temp_file_reference(path, name);
  std::memcpy(temp_file_path, reference.c_str(), reference.size() + 1);
  temp_file_pending = 1;
  const int descriptor = os::open_temp_file(descriptor_, path, name);
  const int error = errno;
  temp_file_pending = 0;
  if (descriptor < 0) cannot_write_temporary(path, error);
  return descriptor;
}

}  // namespace natjoin
