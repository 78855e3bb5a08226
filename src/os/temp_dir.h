// The run's temporary directory and the signals that end a run: a directory
// made under a name no other run takes, and the output being written beside
// OUTPUT (or the directory beside --export's DIR), removed when the run ends
// however it ends (normally, on a signal whose default is to end the process,
// or when the reader of the output goes away). The host's calls, the table
// of those signals among them, are in temp_dir_posix.cc and
// temp_dir_windows.cc (temp_dir_calls.h), of which CMake builds the host's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "os/file_error.h"

namespace natjoin {

// The parent of the run's temporary directory when none is named: on POSIX
// hosts TMPDIR when it is set and not empty, else /tmp; on Windows TMP or
// TEMP when set and not empty, else the folder GetTempPathW gives (without
// its last separator), else the current directory. `environment` gives a variable's value, or null
// when it is not set; the overload without it reads the process's environment.
std::string default_temp_dir(const std::function<const char*(const char*)>& environment);
std::string default_temp_dir();

// A directory of the run's own for temporary files, made with a name no
// other run takes under `parent` (mode 0700 on POSIX). A file made in it
// leaves the directory as soon as it is open (it lives as long as its
// descriptor), so the directory is all there is to remove: the destructor
// does, and so does every signal whose default is to end the process
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGUSR1 and the others of the
// table in temp_dir_posix.cc), which then ends the run as it would have; a signal
// ignored when the run started stays ignored.
// On POSIX hosts the directory stays open while the record lives and its
// files are made relative to it, so a directory or a link put in its place
// under its name does not redirect them. A directory that cannot be made
// throws "cannot use 'PARENT' for temporary files: REASON"; a file in it,
// "cannot write temporary file 'PATH': REASON".
class temp_directory {
 public:
  explicit temp_directory(const std::string& parent);
  ~temp_directory();
  temp_directory(const temp_directory&) = delete;
  temp_directory& operator=(const temp_directory&) = delete;

  // A new file for reading and writing, mode 0600, already gone from the
  // directory on POSIX hosts (on Windows: when closed); the path it was made
  // at goes to `path`, for messages.
  int create_file(std::string& path);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int descriptor_ = -1;  // the directory's, on POSIX hosts
  std::uint64_t files_ = 0;
};

// Checks, before anything is read or made, that a temporary directory can
// be made under `parent`: it exists, is a directory and may be written.
// Throws the file_error the directory's making would, "cannot use 'PARENT'
// for temporary files: REASON".
void check_temp_parent(const std::string& parent);

// The output file being written beside OUTPUT (output_file in files.h):
// removed, as the temporary directory is, on the same signals and by
// end_for_a_closed_pipe, until keep_output_after_signal
// says it is gone (renamed over OUTPUT or removed). One at a time; called
// from one thread.
void remove_output_on_signal(const std::string& path);
void keep_output_after_signal();

// Makes a write past the file size limit fail (EFBIG), reported like any
// failed write, rather than raise SIGXFSZ, where the host has that signal.
void ignore_file_size_signal();

// The directory being made beside --export's DIR (output_directory in
// files.h) and the files named to it: removed, files first, on the same
// signals and by end_for_a_closed_pipe, until keep_directory_after_signal
// says it is gone (renamed to DIR or removed). A file's path is named
// before the file is made. One directory at a time; called from one thread.
void remove_directory_on_signal(const std::string& path);
void remove_file_on_signal(const std::string& path);
void keep_directory_after_signal();

// Ends the run at once and without a word, as SIGPIPE does: the reader of
// the output went away.
[[noreturn]] void end_for_a_closed_pipe();

}  // namespace natjoin
