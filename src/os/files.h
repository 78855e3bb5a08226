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
#include <vector>

#include "os/file_error.h"
#include "os/input_bytes.h"
#include "os/output_sink.h"
#include "os/temp_dir.h"

namespace natjoin {

struct file_identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool regular = false;
};

struct input_file {
  input_bytes bytes;  // padded
  file_identity identity;
};

// The path that names standard input as INPUT and standard output as
// OUTPUT; a file of that name is reached as "./-".
inline constexpr std::string_view standard_stream_path = "-";

// Where a stream goes once it outgrows its share of memory: a temporary file
// in a directory of the run's own under `temp_parent` (temp_dir.h).
struct stream_spill {
  std::uint64_t memory_bytes = std::uint64_t(-1);
  std::string temp_parent = default_temp_dir();
};

// The whole file at `path` ("-": standard input): a regular file mapped
// read-only (its pages stay the page cache's), anything else read into
// memory (charged to the memory ledger) as it comes, in one pass. A stream
// that would take more than `spill.memory_bytes` there goes on into a
// temporary file, mapped as a regular file is once it is read, so that its
// pages are the page cache's too (on POSIX hosts). Throws file_error "cannot
// read 'PATH': REASON" when it cannot be opened or read ('standard input' for
// "-"), and the temporary file's "cannot write temporary file 'PATH':
// REASON". What is read rather than mapped (a pipe, a terminal) is noted as
// it comes: `bytes_read` (when given) gets the count read so far after each
// read.
input_file read_input_file(const std::string& path,
                           const std::function<void(std::uint64_t)>& bytes_read = {},
                           const stream_spill& spill = {});

// Bytes made once and read for the rest of the run, kept in a temporary file
// under `temp_parent` (in a directory of its own, removed once the file is
// open) and mapped read-only, so that their pages are the page cache's, as
// a mapped input's are, rather than the process's own: fill(write) calls
// write(piece) with each piece in order, the pieces gathered into writes of
// a buffer's size. Returns the owner of the mapping and sets `bytes`, or
// returns null, having called nothing, on a host that maps no files or when
// the file cannot be made (the caller keeps the bytes in memory then).
// Throws file_error "cannot write temporary file 'PATH': REASON" when the
// file, once made, cannot be written or mapped.
std::shared_ptr<const void> map_made_bytes(
    const std::string& temp_parent,
    const std::function<void(const std::function<void(std::string_view)>& write)>& fill,
    std::string_view& bytes);

// Checks, before anything is read or made, what can be known of OUTPUT at
// `path` ("-" passes): the file at the end of its links is not a
// directory, may be written if it exists, and its directory exists and may
// be written. Throws file_error "cannot write 'PATH': REASON".
void check_output_path(const std::string& path);

// The output file. A regular file at the end of `path`'s symbolic links, or
// one not there yet, is never written in place: the bytes go to a new file
// beside it (same directory, with the mode of the file it replaces, or 0666
// less the umask), renamed over it by close(); until then OUTPUT is as it
// was, and the file beside it is removed on every failure, by the
// destructor, and on the signals that end a run (temp_dir.h). A device or a
// FIFO is opened and written directly, never emptied; "-" is standard
// output, the same. If OUTPUT is the input itself (by path, hard or
// symbolic link, or as standard output) nothing is made and file_error
// "cannot write 'PATH': it is the input file" is thrown. Writes are unbuffered
// (output_buffer gathers them); every failure throws "cannot write 'PATH':
// REASON", except a pipe whose reader went away, which ends the run quietly
// (end_for_a_closed_pipe).
class output_file : public output_sink {
 public:
  // `shown`, when given, is the path messages name in place of `path`.
  output_file(const std::string& path, const file_identity& input, const std::string& shown = {});
  // The same for a run of many inputs: none of them is ever written.
  output_file(const std::string& path, const std::vector<file_identity>& inputs,
              const std::string& shown = {});
  ~output_file() override;
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  void write(std::string_view bytes) override;
  // Closes the file, reporting a failure that only the close reveals, and
  // puts a file written beside OUTPUT in its place.
  void close();
  // Whether the bytes go straight to OUTPUT (a stream, a device), so that a
  // failure leaves what was written so far there.
  bool writes_in_place() const { return temporary_.empty(); }

 private:
  void open_beside(bool replacing, unsigned mode);
  void discard_beside();
  [[noreturn]] void fail(int error) const;

  std::string path_;
  bool owned_;
  int descriptor_ = -1;
  std::string target_;     // the file at the end of the links
  std::string temporary_;  // the file written beside it, while it exists
  // Replacing a file, the pages written are sent to disk as they come
  // (ext4 sends them all at once, on the caller's thread, when a file is
  // renamed over another): from `sent_`, `unsent_` bytes not yet.
  bool sends_early_ = false;
  std::uint64_t sent_ = 0;
  std::uint64_t unsent_ = 0;
  // The terminal standard error is on, not written to yet (terminal.h).
  bool terminal_unwritten_ = false;
};

// Standard output, for what the tool prints besides the output file.
// Failures throw "cannot write 'standard output': REASON"; a reader that
// went away ends the run quietly, as for output_file.
class standard_output : public output_sink {
 public:
  void write(std::string_view bytes) override;

 private:
  bool written_ = false;
};

// Checks, before anything is read or made, that `path` is a directory
// --export may fill: an empty directory or none yet, in a directory that may
// be written. Throws file_error "cannot write 'PATH': REASON" (Not a
// directory, Directory not empty, or the parent's reason).
void check_new_directory(const std::string& path);

// --export's DIR, written whole or not at all. Its files go into a new
// directory beside the directory at the end of `path`'s symbolic links (same
// parent, ".NAME.natjoin-PID-N", made only if new, with the mode a new
// directory gets), which close() renames to DIR: over an empty directory
// there already (whose mode it takes), on POSIX hosts in one step, on
// Windows by removing the empty one first. Until then DIR is as it was; the
// directory beside it and its files are removed on every failure, by the
// destructor, and on SIGINT, SIGTERM and SIGHUP (temp_dir.h). Failures throw
// "cannot write 'PATH': REASON" (Directory not empty when DIR was filled in
// the meantime).
class output_directory {
 public:
  explicit output_directory(const std::string& path);
  ~output_directory();
  output_directory(const output_directory&) = delete;
  output_directory& operator=(const output_directory&) = delete;

  // A new file `name` in the directory, its failures named as in DIR, which
  // is none of `inputs`.
  std::unique_ptr<output_file> create(const std::string& name,
                                      const std::vector<file_identity>& inputs);
  void close();

 private:
  void discard();

  std::string path_;       // as given, for messages
  std::string target_;     // the directory at the end of the links
  std::string temporary_;  // the directory beside it, while it exists
  std::vector<std::string> files_;
  bool replacing_ = false;
  unsigned mode_ = 0;
};

// Writes or reads `size` bytes at `offset` of a temporary file; returns 0 or
// the error number (a read past the end is EIO).
int write_at(int descriptor, const void* bytes, std::size_t size, std::uint64_t offset);
int read_at(int descriptor, void* bytes, std::size_t size, std::uint64_t offset);
void close_descriptor(int descriptor);

}  // namespace natjoin
