// The run's temporary directory and the signals that end a run: a directory
// made under a name no other run takes, removed when the run ends however it
// ends (normally, on SIGINT, SIGTERM or SIGHUP, or when the reader of the
// output goes away). Its POSIX and Windows halves are in temp_dir.cc.
#pragma once

#include <cstdint>
#include <string>

#include "os/file_error.h"

namespace natjoin {

// A directory of the run's own for temporary files, made with a name no
// other run takes under `parent`. A file made in it leaves the directory as
// soon as it is open (it lives as long as its descriptor), so the directory
// is all there is to remove: the destructor does, and so do SIGINT, SIGTERM
// and SIGHUP, which then end the run as they would have. Failures throw
// "cannot write temporary file 'PATH': REASON".
class temp_directory {
 public:
  explicit temp_directory(const std::string& parent);
  ~temp_directory();
  temp_directory(const temp_directory&) = delete;
  temp_directory& operator=(const temp_directory&) = delete;

  // A new file for reading and writing, mode 0600; its name goes to `path`.
  int create_file(std::string& path);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::uint64_t files_ = 0;
};

// Ends the run at once and without a word, as SIGPIPE does: the reader of
// the output went away.
[[noreturn]] void end_for_a_closed_pipe();

}  // namespace natjoin
