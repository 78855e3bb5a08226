#include "platform.h"

#include "text_format.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#error "natjoin's file access is written for POSIX hosts so far"
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace natjoin {

namespace {

constexpr std::size_t first_read_size = std::size_t{1} << 16;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

[[noreturn]] void cannot_read(const std::string& path, int error) {
  throw file_error("cannot read " + quoted(path) + ": " + std::strerror(error));
}

// Bytes of an input file, owned by the records that keep views into them.
struct file_bytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};

// Writes all of `bytes`, going on after short writes; returns 0 or the error.
int write_all(int descriptor, std::string_view bytes);

}  // namespace

input_file read_input_file(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) cannot_read(path, errno);
  struct closer {
    int descriptor;
    ~closer() { ::close(descriptor); }
  } closes{descriptor};

  struct stat status {};
  if (::fstat(descriptor, &status) != 0) cannot_read(path, errno);

  // A regular file is read in one allocation of its size; anything else (a
  // pipe, a device) grows the buffer as it comes. One byte more than the size
  // lets the read that finds the end come back without a new allocation.
  std::size_t capacity = first_read_size;
  if (S_ISREG(status.st_mode) && status.st_size >= 0) {
    capacity = static_cast<std::size_t>(status.st_size) + 1;
  }
  auto bytes = std::make_shared<file_bytes>();
  bytes->data = std::make_unique_for_overwrite<char[]>(capacity + input_padding);
  for (;;) {
    if (bytes->size == capacity) {
      const std::size_t larger = capacity * 2;
      auto grown = std::make_unique_for_overwrite<char[]>(larger + input_padding);
      std::memcpy(grown.get(), bytes->data.get(), bytes->size);
      bytes->data = std::move(grown);
      capacity = larger;
    }
    const ssize_t got = ::read(descriptor, bytes->data.get() + bytes->size, capacity - bytes->size);
    if (got < 0) {
      if (errno == EINTR) continue;
      cannot_read(path, errno);
    }
    if (got == 0) break;
    bytes->size += static_cast<std::size_t>(got);
  }

  std::memset(bytes->data.get() + bytes->size, 0, input_padding);
  input_file input;
  input.bytes = std::string_view(bytes->data.get(), bytes->size);
  input.identity.device = static_cast<std::uint64_t>(status.st_dev);
  input.identity.inode = static_cast<std::uint64_t>(status.st_ino);
  input.identity.regular = S_ISREG(status.st_mode);
  input.storage = std::move(bytes);
  return input;
}

output_file::output_file(const std::string& path, const file_identity& input) : path_(path) {
  // Opened without truncation, so that the same-file test below comes before
  // anything is changed; a symbolic or hard link to the input is caught too.
  descriptor_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (descriptor_ < 0) fail(errno);
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) fail(errno);
  const bool regular = S_ISREG(status.st_mode);
  // Only a regular file would be emptied; a terminal or a device named twice
  // is harmless.
  if (regular && input.regular && static_cast<std::uint64_t>(status.st_dev) == input.device &&
      static_cast<std::uint64_t>(status.st_ino) == input.inode) {
    ::close(descriptor_);
    descriptor_ = -1;
    throw file_error("input and output are the same file");
  }
  if (regular && ::ftruncate(descriptor_, 0) != 0) fail(errno);
}

output_file::~output_file() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

namespace {

int write_all(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(descriptor, bytes.data(), bytes.size());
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

void output_file::write(std::string_view bytes) {
  if (const int error = write_all(descriptor_, bytes); error != 0) fail(error);
}

void standard_output::write(std::string_view bytes) {
  if (const int error = write_all(STDOUT_FILENO, bytes); error != 0) {
    throw file_error(std::string("cannot write 'standard output': ") + std::strerror(error));
  }
}

void output_file::close() {
  if (descriptor_ < 0) return;
  const int descriptor = descriptor_;
  descriptor_ = -1;
  if (::close(descriptor) != 0 && errno != EINTR) fail(errno);
}

void output_file::fail(int error) const {
  throw file_error("cannot write " + quoted(path_) + ": " + std::strerror(error));
}

void pause_step() {
  if (!::isatty(STDIN_FILENO)) return;
  std::fputs("Press Enter to continue . . .", stdout);
  std::fflush(stdout);
  for (int byte = std::getchar(); byte != EOF && byte != '\n'; byte = std::getchar()) {
  }
}

}  // namespace natjoin
