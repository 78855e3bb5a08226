#include "os/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "os/compressed_input.h"
#include "os/file_calls.h"
#include "os/input_padding.h"
#include "os/large_allocator.h"
#include "os/memory.h"
#include "os/temp_dir.h"
#include "os/terminal.h"

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace natjoin {

namespace {

constexpr std::size_t first_read_size = std::size_t{1} << 16;

[[noreturn]] void cannot_read(const std::string& path, int error) {
  throw file_error("cannot read " + quoted_path(path) + ": " + std::strerror(error));
}

// Bytes of an input file, owned by the records that keep views into them.
class file_bytes {
 public:
  file_bytes() = default;
  file_bytes(const file_bytes&) = delete;
  file_bytes& operator=(const file_bytes&) = delete;
  ~file_bytes() { release(); }

  char* data() const { return data_; }
  // Makes room for `capacity` bytes, keeping the first `size`.
  void reserve(std::size_t capacity) {
    char* const grown = large_allocator<char>().allocate(capacity);
    if (size != 0) std::memcpy(grown, data_, size);
    release();
    data_ = grown;
    allocated_ = capacity;
  }

  std::size_t size = 0;

 private:
  void release() {
    if (data_ != nullptr) large_allocator<char>().deallocate(data_, allocated_);
  }

  char* data_ = nullptr;
  std::size_t allocated_ = 0;
};

#if defined(_WIN32)

std::shared_ptr<const void> map_file(int, std::uint64_t, std::size_t, const char*&) {
  return nullptr;
}

#else

// A regular file mapped read-only, followed by zero bytes: the rest of its
// last page, and two more pages of zeros, which hold the input padding and
// keep every bounded scan from a value's start inside the mapping even if
// another process rewrites the file in place. The pages belong to the page
// cache, which the kernel may drop and read again. (A file that another
// process shortens while it is read ends the run with SIGBUS, as with any
// program that maps its input.)
class mapped_file {
 public:
  mapped_file(void* pages, std::size_t bytes) : pages_(pages), bytes_(bytes) {}
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;
  ~mapped_file() { ::munmap(pages_, bytes_); }

 private:
  void* pages_;
  std::size_t bytes_;
};

// The owner of the file's `size` bytes from `offset` on, mapped at `data`, or
// null when they cannot be mapped (the caller then reads them).
std::shared_ptr<const void> map_file(int descriptor, std::uint64_t offset, std::size_t size,
                                     const char*& data) {
  // A mapping starts on a page boundary: the file is mapped from the start of
  // the page that holds `offset`, and the bytes before it are skipped.
  const std::size_t skipped = static_cast<std::size_t>(offset % whole_pages(1));
  const std::size_t file_pages = whole_pages(skipped + size);
  constexpr std::size_t guard_pages = 2;
  const std::size_t total = file_pages + guard_pages * whole_pages(1);
  // Zero pages for the whole span first, then the file over its front.
  void* span = ::mmap(nullptr, total, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (span == MAP_FAILED) return nullptr;
  if (::mmap(span, file_pages, PROT_READ, MAP_PRIVATE | MAP_FIXED, descriptor,
             static_cast<off_t>(offset - skipped)) == MAP_FAILED) {
    ::munmap(span, total);
    return nullptr;
  }
  ::madvise(span, file_pages, MADV_WILLNEED);
  try {
    data = static_cast<const char*>(span) + skipped;
    return std::make_shared<const mapped_file>(span, total);
  } catch (...) {
    ::munmap(span, total);
    throw;
  }
}

#endif

// Writes all of `bytes`, going on after short writes; returns 0 or the error.
int write_all(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const long long put = os::write_some(descriptor, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (put == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return 0;
}

}  // namespace

namespace {

// Reads into `buffer` (`size` bytes of room) what the stream has: the count,
// 0 at its end.
std::size_t read_stream(int descriptor, char* buffer, std::size_t size, const std::string& path) {
  for (;;) {
    const long long got = os::read_some(descriptor, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) cannot_read(path, errno);
  }
}

// What is left of a descriptor, read as it comes.
class descriptor_source final : public byte_source {
 public:
  descriptor_source(int descriptor, const std::string& path)
      : descriptor_(descriptor), path_(path) {}
  std::size_t read(char* buffer, std::size_t size) override {
    return read_stream(descriptor_, buffer, size, path_);
  }

 private:
  int descriptor_;
  const std::string& path_;
};

#ifndef _WIN32
// A new file in a temporary directory of its own below `temp_parent`, open
// for writing and closed when this goes, the directory removed with it (a
// mapping of the file stays). Not open (`descriptor` -1) when the directory
// or the file cannot be made: the caller then keeps its bytes in memory.
struct temp_made_file {
  std::unique_ptr<temp_directory> directory;
  std::string path;
  int descriptor = -1;

  explicit temp_made_file(const std::string& temp_parent) {
    try {
      directory = std::make_unique<temp_directory>(temp_parent);
      descriptor = directory->create_file(path);
    } catch (const file_error&) {
      descriptor = -1;
    }
  }
  ~temp_made_file() {
    if (descriptor >= 0) os::close_file(descriptor);
  }
  temp_made_file(const temp_made_file&) = delete;
  temp_made_file& operator=(const temp_made_file&) = delete;

  bool open() const { return descriptor >= 0; }
  void write(std::string_view bytes) const {
    if (const int error = write_all(descriptor, bytes); error != 0) {
      throw file_error("cannot write temporary file " + quoted_path(path) + ": " +
                       std::strerror(error));
    }
  }
};
#endif

// The rest of a stream, after the `bytes` read into memory so far, copied
// with them into a temporary file in a directory made under `temp_parent`
// (removed again once the file is open: the file, gone from it, lives as long
// as its mapping), and mapped from there as a regular input is. `bytes` is
// the buffer the rest goes through. Null, with nothing more read, on a host
// that maps no files or when the file cannot be made: the stream then stays
// in memory, as it would without a budget.
std::shared_ptr<const void> spill_stream(byte_source& source, const std::string& path,
                                         const std::string& temp_parent, file_bytes& bytes,
                                         std::size_t capacity, std::string_view& read,
                                         const std::function<void(std::uint64_t)>& bytes_read) {
#ifdef _WIN32
  (void)source, (void)path, (void)temp_parent, (void)bytes, (void)capacity, (void)read,
      (void)bytes_read;
  return nullptr;
#else
  const temp_made_file file(temp_parent);
  if (!file.open()) return nullptr;
  std::uint64_t total = 0;
  for (std::size_t got = bytes.size; got > 0; got = source.read(bytes.data(), capacity)) {
    file.write(std::string_view(bytes.data(), got));
    total += got;
    if (bytes_read) bytes_read(total);
  }
  if (total >= std::size_t(-1) / 2) cannot_read(path, EFBIG);
  const char* data = nullptr;
  std::shared_ptr<const void> mapped =
      map_file(file.descriptor, 0, static_cast<std::size_t>(total), data);
  if (mapped == nullptr) cannot_read(path, errno);
  read = std::string_view(data, static_cast<std::size_t>(total));
  return mapped;
#endif
}

}  // namespace

std::shared_ptr<const void> map_made_bytes(
    const std::string& temp_parent,
    const std::function<void(const std::function<void(std::string_view)>& write)>& fill,
    std::string_view& bytes) {
#ifdef _WIN32
  (void)temp_parent, (void)fill, (void)bytes;
  return nullptr;
#else
  const temp_made_file file(temp_parent);
  if (!file.open()) return nullptr;
  constexpr std::size_t buffer_bytes = std::size_t{64} << 10;
  std::vector<char> buffer;
  buffer.reserve(buffer_bytes);
  std::uint64_t total = 0;
  const auto flush = [&] {
    file.write(std::string_view(buffer.data(), buffer.size()));
    total += buffer.size();
    buffer.clear();
  };
  fill([&](std::string_view piece) {
    while (!piece.empty()) {
      const std::size_t taken = std::min(piece.size(), buffer_bytes - buffer.size());
      buffer.insert(buffer.end(), piece.data(), piece.data() + taken);
      piece.remove_prefix(taken);
      if (buffer.size() == buffer_bytes) flush();
    }
  });
  flush();
  const char* data = nullptr;
  std::shared_ptr<const void> mapped =
      map_file(file.descriptor, 0, static_cast<std::size_t>(total), data);
  if (mapped == nullptr) {
    throw file_error("cannot write temporary file " + quoted_path(file.path) + ": " +
                     std::strerror(errno));
  }
  bytes = std::string_view(data, static_cast<std::size_t>(total));
  return mapped;
#endif
}

namespace {

// The size of what is read, when it is known ahead (a regular file's).
constexpr std::uint64_t unknown_size = std::uint64_t(-1);

// Reads what is left of `source`, after the `first` bytes read from it
// already, into memory, padded, or past a stream's share of memory into a
// temporary file, mapped.
input_file read_source(byte_source& source, std::string_view first, const std::string& path,
                       const file_identity& identity, std::uint64_t known_size,
                       const std::function<void(std::uint64_t)>& bytes_read,
                       const stream_spill& spill) {
  // A regular file is read in one allocation of its size; anything else (a
  // pipe, a device, what a decompressor gives) grows the buffer as it comes.
  // One byte more than the size lets the read that finds the end come back
  // without a new allocation.
  const bool known = known_size != unknown_size;
  std::size_t capacity = known ? static_cast<std::size_t>(known_size) + 1 : first_read_size;
  capacity = std::max(capacity, first.size());
  auto bytes = std::make_shared<file_bytes>();
  bytes->reserve(capacity + input_padding);
  if (!first.empty()) std::memcpy(bytes->data(), first.data(), first.size());
  bytes->size = first.size();
  bool may_spill = !known;
  for (;;) {
    if (bytes->size == capacity) {
      // A stream that outgrows its share of memory goes on on disk.
      if (may_spill && (capacity * 2 + input_padding) > spill.memory_bytes) {
        std::string_view read;
        if (std::shared_ptr<const void> mapped =
                spill_stream(source, path, spill.temp_parent, *bytes, capacity, read, bytes_read)) {
          return input_file{input_bytes::padded_in(read, std::move(mapped)), identity};
        }
        may_spill = false;
      }
      capacity *= 2;
      bytes->reserve(capacity + input_padding);
    }
    const std::size_t got = source.read(bytes->data() + bytes->size, capacity - bytes->size);
    if (got == 0) break;
    bytes->size += got;
    if (bytes_read) bytes_read(bytes->size);
  }

  std::memset(bytes->data() + bytes->size, 0, input_padding);
  const std::string_view read(bytes->data(), bytes->size);
  return input_file{input_bytes::padded_in(read, std::move(bytes)), identity};
}

// Reads what is left of `descriptor`: its first bytes tell whether it is
// compressed, and then what is read is what the decompressor gives, a
// stream of a size not known ahead.
input_file read_as_it_comes(int descriptor, const std::string& path, bool standard,
                            const os::file_status& status, std::uint64_t remaining,
                            const std::function<void(std::uint64_t)>& bytes_read,
                            const stream_spill& spill) {
  descriptor_source from_descriptor(descriptor, path);
  char first[compression_magic_size];
  std::size_t first_size = 0;
  while (first_size < sizeof first) {
    const std::size_t got = from_descriptor.read(first + first_size, sizeof first - first_size);
    if (got == 0) break;
    first_size += got;
  }
  const std::string_view first_bytes(first, first_size);
  if (const compression kind = compression_of(first_bytes); kind != compression::none) {
    const std::unique_ptr<byte_source> unpacked =
        decompressed(kind, from_descriptor, first_bytes, path, standard);
    return read_source(*unpacked, {}, path, status.identity, unknown_size, bytes_read, spill);
  }
  return read_source(from_descriptor, first_bytes, path, status.identity,
                     status.regular ? remaining : unknown_size, bytes_read, spill);
}

}  // namespace

input_file read_input_file(const std::string& file_path,
                           const std::function<void(std::uint64_t)>& bytes_read,
                           const stream_spill& spill) {
  // "-" is standard input: read as it comes when it is a pipe or a
  // terminal, mapped like any file when it is one. Either way it starts where
  // standard input stands (a shell may have read a line of it already), as
  // any reader of it would.
  const bool standard = file_path == standard_stream_path;
  const std::string path = standard ? std::string("standard input") : file_path;
  const int descriptor =
      standard ? os::standard_input_descriptor() : os::open_for_reading(path.c_str());
  if (descriptor < 0) cannot_read(path, errno);
  struct closer {
    int descriptor;
    bool owned;
    ~closer() {
      if (owned) os::close_file(descriptor);
    }
  } closes{descriptor, !standard};

  os::file_status status;
  if (!os::status_of(descriptor, status)) cannot_read(path, errno);

  std::uint64_t offset = 0;
  if (status.regular && standard) {
    const long long at = os::offset_of(descriptor);
    if (at > 0) offset = std::min(static_cast<std::uint64_t>(at), status.size);
  }
  const std::uint64_t remaining = status.size - offset;

  if (status.regular && remaining > 0 && remaining < std::size_t(-1) / 2) {
    const auto size = static_cast<std::size_t>(remaining);
    const char* data = nullptr;
    std::shared_ptr<const void> mapped = map_file(descriptor, offset, size, data);
    // A compressed file is read through its decompressor instead, from
    // where it starts: mapping it did not move the descriptor.
    if (mapped != nullptr &&
        compression_of(std::string_view(data, std::min(size, compression_magic_size))) ==
            compression::none) {
      // Standard input is left at its end, as reading it would have left it.
      if (standard) os::move_to_end(descriptor);
      return input_file{input_bytes::padded_in(std::string_view(data, size), std::move(mapped)),
                        status.identity};
    }
  }

  return read_as_it_comes(descriptor, path, standard, status, remaining, bytes_read, spill);
}

namespace {

// The directory that holds `path` ("." for a bare name).
std::string directory_of(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && !os::is_separator(path[end - 1])) --end;
  if (end == 0) return ".";
  // "/name" is in "/"; "a//name" in "a".
  while (end > 1 && os::is_separator(path[end - 1])) --end;
  return path.substr(0, end);
}

// The last part of `path`.
std::string name_of(const std::string& path) {
  std::size_t start = path.size();
  while (start > 0 && !os::is_separator(path[start - 1])) --start;
  return path.substr(start);
}

[[noreturn]] void cannot_write(const std::string& path, int error) {
  throw file_error("cannot write " + quoted_path(path) + ": " + std::strerror(error));
}

// The start of a name of natjoin's own beside `target` (in its directory),
// numbered by the caller: ".NAME.natjoin-PID-", hidden from ls and named for
// whoever finds it. A name within a few dozen bytes of the longest a
// directory takes (255 bytes on most file systems) is left out, so that
// every path that can be written can be written beside: ".natjoin-PID-".
std::string beside_stem(const std::string& target) {
  constexpr std::size_t longest_name_kept = 200;
  const std::string name = name_of(target);
  return directory_of(target) + "/." +
         (name.size() <= longest_name_kept ? name + "." : std::string()) + "natjoin-" +
         std::to_string(os::process_number()) + "-";
}

// How many names beside a target are tried before giving up.
constexpr int most_tries = 100;

// `path` without the separators that end it ("/" stays).
std::string without_trailing_separators(std::string path) {
  while (path.size() > 1 && os::is_separator(path.back())) path.pop_back();
  return path;
}

}  // namespace

void check_output_path(const std::string& path) {
  if (path == standard_stream_path) return;
  std::string target;
  if (!os::resolve_links(path, target)) cannot_write(path, errno);
  os::path_kind kind = os::path_kind::other;
  unsigned mode = 0;
  if (os::status_of_path(target, kind, mode)) {
    if (kind == os::path_kind::directory) cannot_write(path, EISDIR);
    // A device or a FIFO is written as it is; opening a FIFO would wait for
    // its reader, so it is not tried here.
    if (kind != os::path_kind::regular) return;
    // A file the user may not write is not replaced behind its permissions.
    if (!os::may_write(target, false)) cannot_write(path, errno);
  } else if (errno != ENOENT) {
    cannot_write(path, errno);
  }
  const std::string directory = directory_of(target);
  if (!os::status_of_path(directory, kind, mode)) cannot_write(path, errno);
  if (kind != os::path_kind::directory) cannot_write(path, ENOTDIR);
  if (!os::may_write(directory, true)) cannot_write(path, errno);
}

namespace {

// Whether the regular file `identity` is one of `inputs`.
bool is_one_of(const file_identity& identity, const std::vector<file_identity>& inputs) {
  for (const file_identity& input : inputs) {
    if (input.regular && identity.device == input.device && identity.inode == input.inode) {
      return true;
    }
  }
  return false;
}

}  // namespace

output_file::output_file(const std::string& path, const file_identity& input,
                         const std::string& shown)
    : output_file(path, std::vector<file_identity>{input}, shown) {}

output_file::output_file(const std::string& path, const std::vector<file_identity>& inputs,
                         const std::string& shown)
    : path_(!shown.empty()                 ? shown
            : path == standard_stream_path ? std::string("standard output")
                                           : path),
      owned_(path != standard_stream_path) {
  // A regular file (or none yet) at the end of the links is written under a
  // new name beside it and renamed over it by close(): until then, and on
  // every failure or signal, OUTPUT is as it was. Anything else (a device,
  // a FIFO) is opened without truncation and written as it is; "-" is
  // standard output, as the shell opened it, and never emptied (">" has done
  // that; ">>" asks to add to it). Either way the same-file test comes before
  // anything is made or changed; a symbolic or hard link to the input is
  // caught too.
  if (owned_) {
    if (!os::resolve_links(path, target_)) fail(errno);
    os::path_kind kind = os::path_kind::other;
    unsigned mode = 0;
    const bool exists = os::status_of_path(target_, kind, mode);
    if (!exists && errno != ENOENT) fail(errno);
    if (!exists || kind == os::path_kind::regular) {
      if (exists) {
        file_identity identity;
        if (!os::identity_of_path(target_, identity)) fail(errno);
        if (is_one_of(identity, inputs)) {
          throw file_error("cannot write " + quoted_path(path_) + ": it is the input file");
        }
      }
      open_beside(exists, mode);
      sends_early_ = exists;
      return;
    }
  }
  descriptor_ = owned_ ? os::open_for_writing(path.c_str()) : os::standard_output_descriptor();
  if (descriptor_ < 0) fail(errno);
  os::file_status status;
  if (!os::status_of(descriptor_, status)) fail(errno);
  // A terminal or a device named twice is harmless.
  if (status.regular && is_one_of(status.identity, inputs)) {
    if (owned_) os::close_file(descriptor_);
    descriptor_ = -1;
    throw file_error("cannot write " + quoted_path(path_) + ": it is the input file");
  }
  // A regular file reaches this only if it appeared since it was looked at.
  if (owned_ && status.regular && !os::truncate_to_empty(descriptor_)) fail(errno);
  terminal_unwritten_ = shares_standard_error_terminal(descriptor_);
}

void output_file::open_beside(bool replacing, unsigned mode) {
  // Only ever made new (O_EXCL), so no other file is opened by mistake. Its
  // name is given to the signal handlers before it is made, so that a signal
  // in between cannot leave it behind.
  const std::string stem = beside_stem(target_);
  int error = EEXIST;
  for (int attempt = 0; attempt < most_tries && descriptor_ < 0; ++attempt) {
    temporary_ = stem + std::to_string(attempt);
    remove_output_on_signal(temporary_);
    descriptor_ = os::open_new_file(temporary_.c_str());
    if (descriptor_ >= 0) break;
    error = errno;
    keep_output_after_signal();
    temporary_.clear();
    if (error != EEXIST) break;
  }
  if (descriptor_ < 0) fail(error);
  if (replacing && !os::set_mode(descriptor_, mode)) {
    // The constructor throws: no destructor will remove it.
    error = errno;
    os::close_file(descriptor_);
    descriptor_ = -1;
    discard_beside();
    fail(error);
  }
}

output_file::~output_file() {
  if (descriptor_ >= 0 && owned_) os::close_file(descriptor_);
  discard_beside();
}

void output_file::discard_beside() {
  if (temporary_.empty()) return;
  os::remove_file(temporary_.c_str());
  keep_output_after_signal();
  temporary_.clear();
}

void output_file::write(std::string_view bytes) {
  if (terminal_unwritten_) {
    terminal_unwritten_ = false;
    before_terminal_output();
  }
  if (const int error = write_all(descriptor_, bytes); error != 0) fail(error);
  if (!sends_early_) return;
  // In steps large enough that the calls are few.
  constexpr std::uint64_t step = std::uint64_t{32} << 20;
  unsent_ += bytes.size();
  if (unsent_ < step) return;
  os::start_writeback(descriptor_, sent_, unsent_);
  sent_ += unsent_;
  unsent_ = 0;
}

void output_file::close() {
  if (descriptor_ < 0) return;
  const int descriptor = descriptor_;
  descriptor_ = -1;
  if (!owned_) return;
  if (os::close_file(descriptor) != 0 && errno != EINTR) fail(errno);
  if (temporary_.empty()) return;
  if (!os::replace_file(temporary_.c_str(), target_.c_str())) fail(errno);
  // Renamed: there is nothing left beside OUTPUT to remove. (After a
  // failure here the destructor removes it, on the thread that made it.)
  keep_output_after_signal();
  temporary_.clear();
}

void output_file::fail(int error) const {
  // The reader of the output went away: nothing more is wanted, and there is
  // nothing to report, as for cat.
  if (error == EPIPE) end_for_a_closed_pipe();
  throw file_error("cannot write " + quoted_path(path_) + ": " + std::strerror(error));
}

void standard_output::write(std::string_view bytes) {
  if (!written_) {
    written_ = true;
    if (shares_standard_error_terminal(os::standard_output_descriptor())) before_terminal_output();
  }
  if (const int error = write_all(os::standard_output_descriptor(), bytes); error != 0) {
    if (error == EPIPE) end_for_a_closed_pipe();
    throw file_error(std::string("cannot write 'standard output': ") + std::strerror(error));
  }
}

namespace {

// Moves `size` bytes at `offset` with `transfer(bytes, size, offset)` (one
// positioned read or write), going on after short ones; returns 0 or the
// error number, EIO when nothing more moves.
template <typename byte, typename transfer_function>
int transfer_all(byte* bytes, std::size_t size, std::uint64_t offset,
                 transfer_function&& transfer) {
  while (size > 0) {
    const long long moved = transfer(bytes, size, offset);
    if (moved < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (moved == 0) return EIO;
    bytes += moved;
    size -= static_cast<std::size_t>(moved);
    offset += static_cast<std::uint64_t>(moved);
  }
  return 0;
}

}  // namespace

int write_at(int descriptor, const void* bytes, std::size_t size, std::uint64_t offset) {
  return transfer_all(static_cast<const char*>(bytes), size, offset,
                      [descriptor](const char* from, std::size_t count, std::uint64_t at) {
                        return os::write_some_at(descriptor, from, count, at);
                      });
}

int read_at(int descriptor, void* bytes, std::size_t size, std::uint64_t offset) {
  return transfer_all(static_cast<char*>(bytes), size, offset,
                      [descriptor](char* to, std::size_t count, std::uint64_t at) {
                        return os::read_some_at(descriptor, to, count, at);
                      });
}

void close_descriptor(int descriptor) { os::close_file(descriptor); }

void check_new_directory(const std::string& path) {
  // The directory is made beside DIR and renamed to it: DIR's parent is
  // written whether DIR is there or not. "." and ".." name a directory by
  // where it is reached from, which a rename cannot replace.
  const std::string trimmed = without_trailing_separators(path);
  const std::string last = name_of(trimmed);
  if (last == "." || last == "..") cannot_write(path, EINVAL);
  std::string target;
  if (!os::resolve_links(trimmed, target)) cannot_write(path, errno);
  os::path_kind kind = os::path_kind::other;
  unsigned mode = 0;
  if (os::status_of_path(target, kind, mode)) {
    if (kind != os::path_kind::directory) cannot_write(path, ENOTDIR);
    if (!os::directory_is_empty(target)) cannot_write(path, errno != 0 ? errno : ENOTEMPTY);
    if (!os::may_write(target, true)) cannot_write(path, errno);
  } else if (errno != ENOENT) {
    cannot_write(path, errno);
  }
  const std::string parent = directory_of(target);
  if (!os::status_of_path(parent, kind, mode)) cannot_write(path, errno);
  if (kind != os::path_kind::directory) cannot_write(path, ENOTDIR);
  if (!os::may_write(parent, true)) cannot_write(path, errno);
}

output_directory::output_directory(const std::string& path) : path_(path) {
  if (!os::resolve_links(without_trailing_separators(path), target_)) cannot_write(path_, errno);
  os::path_kind kind = os::path_kind::other;
  replacing_ = os::status_of_path(target_, kind, mode_);
  if (!replacing_ && errno != ENOENT) cannot_write(path_, errno);
  if (replacing_ && kind != os::path_kind::directory) cannot_write(path_, ENOTDIR);
  // Only ever made new, its name given to the signal handlers first, as for
  // the file beside OUTPUT.
  const std::string stem = beside_stem(target_);
  int error = EEXIST;
  for (int attempt = 0; attempt < most_tries; ++attempt) {
    temporary_ = stem + std::to_string(attempt);
    remove_directory_on_signal(temporary_);
    if (os::make_new_directory(temporary_.c_str()) == 0) return;
    error = errno;
    keep_directory_after_signal();
    temporary_.clear();
    if (error != EEXIST) break;
  }
  cannot_write(path_, error);
}

output_directory::~output_directory() { discard(); }

std::unique_ptr<output_file> output_directory::create(const std::string& name,
                                                      const std::vector<file_identity>& inputs) {
  const std::string path = temporary_ + "/" + name;
  files_.push_back(path);
  remove_file_on_signal(path);
  return std::make_unique<output_file>(path, inputs, path_ + "/" + name);
}

void output_directory::close() {
  if (temporary_.empty()) return;
  if ((replacing_ && !os::set_directory_mode(temporary_.c_str(), mode_)) ||
      !os::replace_directory(temporary_.c_str(), target_.c_str())) {
    const int error = errno;
    discard();
    cannot_write(path_, error);
  }
  keep_directory_after_signal();
  temporary_.clear();
  files_.clear();
}

void output_directory::discard() {
  if (temporary_.empty()) return;
  for (const std::string& file : files_) os::remove_file(file.c_str());
  os::remove_directory(temporary_.c_str());
  keep_directory_after_signal();
  temporary_.clear();
  files_.clear();
}

}  // namespace natjoin
