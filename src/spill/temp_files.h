// temp_files: the temporary files of one run, in a directory of its own
// made on first use, and the bytes written to them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "os/temp_dir.h"

namespace natjoin {

class spill_file;

// The run's temporary directory (os/temp_dir.h), made under `parent` on the
// first new_file and removed when this is destroyed, and the bytes written
// to its files.
class temp_files {
 public:
  explicit temp_files(std::string parent);
  ~temp_files();
  temp_files(const temp_files&) = delete;
  temp_files& operator=(const temp_files&) = delete;

  // A new temporary file in the run's directory, which is made on the first
  // call; throws file_error when it cannot be.
  std::unique_ptr<spill_file> new_file();
  std::uint64_t bytes_written() const { return bytes_written_; }
  // From any thread.
  void count_written(std::uint64_t bytes) { bytes_written_ += bytes; }

 private:
  std::string parent_;
  std::unique_ptr<temp_directory> directory_;
  std::atomic<std::uint64_t> bytes_written_ = 0;
};

}  // namespace natjoin
