// The host's files and console, behind one small interface: everything the
// tool asks of the operating system goes through here.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "output_buffer.h"

namespace natjoin {

// A failure of the user's environment (a file that will not open, a full
// disk). what() is the message without the "natjoin: " prefix.
class file_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct file_identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool regular = false;
};

struct input_file {
  std::string_view bytes;               // followed by input_padding zero bytes
  std::shared_ptr<const void> storage;  // owns bytes
  file_identity identity;
};

// The whole file at `path`: a regular file mapped read-only (its pages stay
// the page cache's), anything else read into memory. Throws file_error
// "cannot read 'PATH': REASON" when it cannot be opened or read.
input_file read_input_file(const std::string& path);

// The output file, opened for writing when constructed and emptied unless it
// is the input itself: then nothing is changed and file_error "input and
// output are the same file" is thrown. Writes are unbuffered (output_buffer
// gathers them); every failure throws "cannot write 'PATH': REASON".
class output_file : public output_sink {
 public:
  output_file(const std::string& path, const file_identity& input);
  ~output_file() override;
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  void write(std::string_view bytes) override;
  // Closes the file, reporting a failure that only the close reveals.
  void close();

 private:
  [[noreturn]] void fail(int error) const;

  std::string path_;
  int descriptor_ = -1;
};

// Standard output, for what the tool prints besides the output file.
// Failures throw "cannot write 'standard output': REASON".
class standard_output : public output_sink {
 public:
  void write(std::string_view bytes) override;
};

// Waits for the user once the output is complete: on Windows through the
// command interpreter's PAUSE; elsewhere by asking for Enter, only when
// standard input is a terminal.
void pause_step();

}  // namespace natjoin
