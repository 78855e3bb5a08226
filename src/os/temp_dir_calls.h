// The calls the run's temporary directory and its signal handlers
// (temp_dir.cc) make of the operating system, one small set per host:
// temp_dir_posix.cc and temp_dir_windows.cc, of which CMake builds the host's.
// Private to src/os.
#pragma once

#include <string>

namespace natjoin::os {

// Throws file_error "cannot write temporary file 'PATH': REASON" (temp_dir.cc).
[[noreturn]] void cannot_write_temporary(const std::string& path, int error);
// Throws file_error "cannot use 'PARENT' for temporary files: REASON": a
// parent in which the run's directory cannot be made, named as the user gave
// it (--temp-dir, TMPDIR), not by the name the directory would take.
[[noreturn]] void cannot_use_parent(const std::string& parent, int error);

// A new directory under `parent` named as `pattern`, whose last six
// characters are "XXXXXX": its path, and in `descriptor` the directory's
// descriptor where the host keeps it open (on Windows -1). Throws as
// cannot_use_parent when it cannot be made, as cannot_write_temporary when
// it cannot be opened once made.
std::string make_temp_directory(const std::string& parent, const std::string& pattern,
                                int& descriptor);
// Closes and removes the directory make_temp_directory made.
void remove_temp_directory(const std::string& path, int descriptor);
// What a signal handler removes for the file being made at `path`, called
// `name` within its directory: on POSIX hosts the name (relative to the
// directory's descriptor), on Windows the path.
const std::string& temp_file_reference(const std::string& path, const std::string& name);
// A new file for reading and writing in the directory open as `directory`,
// gone from the directory on POSIX hosts once made (on Windows: once
// closed); -1 with errno set when it cannot be made.
int open_temp_file(int directory, const std::string& path, const std::string& name);
// 0 when a directory may be made under `parent`, else the reason (errno).
int temp_parent_problem(const std::string& parent);

// For signal handlers, which may only make calls of these kinds: removes
// the file at `path`, the empty directory at `path`, and the file a
// temp_file_reference names.
void remove_file_now(const char* path);
void remove_directory_now(const char* path);
void remove_temp_file_now(const char* reference);

// Catches, with `handler`, every signal whose default is to end the process
// and whose handling is still the default; release_ending_signals gives
// those back their default handling. default_handling gives one signal its
// default handling again.
void catch_ending_signals(void (*handler)(int));
void release_ending_signals();
void default_handling(int signal_number);
// Ends the run as SIGPIPE would, where the host has it; returns where it
// has not.
void raise_closed_pipe();

}  // namespace natjoin::os
