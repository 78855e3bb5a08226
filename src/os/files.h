// The files a run reads and writes: the input (mapped or read), the output
// file, standard output, the directory --export writes into, and the
// positioned reads and writes of temporary files. Each has its POSIX and its
// Windows half in files.cc; nothing outside src/os touches a descriptor call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "format/output_buffer.h"
#include "os/file_error.h"

namespace natjoin {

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
// opened or read ('standard input' for "-"). What is read rather than mapped
// (a pipe, a terminal) is noted as it comes: `bytes_read` (when given) gets
// the count read so far after each read.
input_file read_input_file(const std::string& path,
                           const std::function<void(std::uint64_t)>& bytes_read = {});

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

// Standard output, for what the tool prints besides the output file.
// Failures throw "cannot write 'standard output': REASON"; a reader that
// went away ends the run quietly, as for output_file.
class standard_output : public output_sink {
 public:
  void write(std::string_view bytes) override;
};

// Makes the directory `path` unless it is one already. Throws file_error
// "cannot write 'PATH': REASON".
void make_directory(const std::string& path);

// Writes or reads `size` bytes at `offset` of a temporary file; returns 0 or
// the error number (a read past the end is EIO).
int write_at(int descriptor, const void* bytes, std::size_t size, std::uint64_t offset);
int read_at(int descriptor, void* bytes, std::size_t size, std::uint64_t offset);
void close_descriptor(int descriptor);

}  // namespace natjoin
