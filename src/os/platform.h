// The host's files and console, behind one small interface: everything the
// tool asks of the operating system goes through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "format/output_buffer.h"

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

// The path that names standard input as INPUT and standard output as
// OUTPUT; a file of that name is reached as "./-".
inline constexpr std::string_view standard_stream_path = "-";

// The whole file at `path` ("-": standard input): a regular file mapped
// read-only (its pages stay the page cache's), anything else read into
// memory. Throws file_error "cannot read 'PATH': REASON" when it cannot be
// opened or read ('standard input' for "-").
input_file read_input_file(const std::string& path);

// The output file, opened for writing when constructed and emptied unless it
// is the input itself: then nothing is changed and file_error "input and
// output are the same file" is thrown. "-" is standard output, never
// emptied. Writes are unbuffered (output_buffer gathers them); every failure
// throws "cannot write 'PATH': REASON", except a pipe whose reader went away,
// which ends the run quietly (end_for_a_closed_pipe).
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
  bool owned_;
  int descriptor_ = -1;
};

// Ends the run at once and without a word, as SIGPIPE does: the reader of
// the output went away.
[[noreturn]] void end_for_a_closed_pipe();

// Standard output, for what the tool prints besides the output file.
// Failures throw "cannot write 'standard output': REASON".
class standard_output : public output_sink {
 public:
  void write(std::string_view bytes) override;
};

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

// Writes or reads `size` bytes at `offset` of a temporary file; returns 0 or
// the error number (a read past the end is EIO).
int write_at(int descriptor, const void* bytes, std::size_t size, std::uint64_t offset);
int read_at(int descriptor, void* bytes, std::size_t size, std::uint64_t offset);
void close_descriptor(int descriptor);

// The memory this process may use: the smaller of the physical memory and the
// limit of its control group, when one is set.
std::uint64_t usable_memory();

// Makes the directory `path` unless it is one already. Throws file_error
// "cannot write 'PATH': REASON".
void make_directory(const std::string& path);

// Whether standard error is a terminal, where a progress line is redrawn.
bool standard_error_is_terminal();

// Makes a write past the file size limit fail (EFBIG) rather than raise
// SIGXFSZ, where the host has that signal.
void ignore_file_size_signal();

// Waits for the user once the output is complete: on Windows through the
// command interpreter's PAUSE; elsewhere by asking for Enter on standard
// error, only when standard input and standard error are both terminals.
void pause_step();

}  // namespace natjoin
