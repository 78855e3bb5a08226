#include "os/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "os/large_allocator.h"
#include "format/text_format.h"

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace natjoin {

// The few calls natjoin makes of the operating system, one small set per
// host. Each returns -1 (or false) and leaves errno set on failure.
namespace os {

struct file_status {
  bool regular = false;
  std::uint64_t size = 0;
  file_identity identity;
};

#ifdef _WIN32

// Files are opened in binary mode: the reader drops the carriage return of a
// CR LF line end itself and the writer writes CR LF, so no byte is changed
// behind their backs.
int open_for_reading(const char* path) { return ::_open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
int open_for_writing(const char* path) {
  return ::_open(path, _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
bool status_of(int descriptor, file_status& status) {
  struct _stat64 info {};
  if (::_fstat64(descriptor, &info) != 0) return false;
  status.regular = (info.st_mode & _S_IFMT) == _S_IFREG;
  status.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  BY_HANDLE_FILE_INFORMATION file {};
  if (GetFileInformationByHandle(reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor)), &file)) {
    status.identity.device = file.dwVolumeSerialNumber;
    status.identity.inode = std::uint64_t{file.nFileIndexHigh} << 32 | file.nFileIndexLow;
  }
  status.identity.regular = status.regular;
  return true;
}
constexpr std::size_t largest_transfer = std::size_t{1} << 30;
long long read_some(int descriptor, char* buffer, std::size_t size) {
  return ::_read(descriptor, buffer, static_cast<unsigned>(std::min(size, largest_transfer)));
}
long long write_some(int descriptor, const char* buffer, std::size_t size) {
  return ::_write(descriptor, buffer, static_cast<unsigned>(std::min(size, largest_transfer)));
}
bool truncate_to_empty(int descriptor) {
  const errno_t error = ::_chsize_s(descriptor, 0);
  if (error != 0) errno = error;
  return error == 0;
}
int close_file(int descriptor) { return ::_close(descriptor); }
int standard_output_descriptor() {
  static const bool binary = ::_setmode(1, _O_BINARY) != -1;
  (void)binary;
  return 1;
}
int standard_input_descriptor() {
  static const bool binary = ::_setmode(0, _O_BINARY) != -1;
  (void)binary;
  return 0;
}

#else

int open_for_reading(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC); }
int open_for_writing(const char* path) { return ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666); }
bool status_of(int descriptor, file_status& status) {
  struct stat info {};
  if (::fstat(descriptor, &info) != 0) return false;
  status.regular = S_ISREG(info.st_mode);
  status.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  status.identity = {static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino), status.regular};
  return true;
}
long long read_some(int descriptor, char* buffer, std::size_t size) {
  return ::read(descriptor, buffer, size);
}
long long write_some(int descriptor, const char* buffer, std::size_t size) {
  return ::write(descriptor, buffer, size);
}
bool truncate_to_empty(int descriptor) { return ::ftruncate(descriptor, 0) == 0; }
int close_file(int descriptor) { return ::close(descriptor); }
int standard_output_descriptor() { return STDOUT_FILENO; }
int standard_input_descriptor() { return STDIN_FILENO; }

#endif

}  // namespace os

#ifndef _WIN32
namespace {

// `bytes` rounded up to whole pages.
std::size_t whole_pages(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace
#endif

#if defined(_WIN32) || !defined(MADV_HUGEPAGE) || !defined(MREMAP_MAYMOVE)

void* allocate_pages(std::size_t bytes) { return ::operator new(bytes); }
void free_pages(void* pages, std::size_t) { ::operator delete(pages); }
void release_cached_pages() {}

#else

namespace {

// Arrays given back, kept for the next array that fits: a run frees and
// asks again for arrays of similar sizes at every join, and pages the kernel
// must clear afresh cost more than the work done in them. Only the last few
// are kept, and all of them go back to the kernel before any new mapping,
// so the cache never raises the peak above what was in use before.
class page_cache {
 public:
  void* take(std::size_t bytes) {
    const std::lock_guard<std::mutex> hold(lock_);
    const std::size_t wanted = round_up(bytes);
    // The smallest block that holds `bytes`, else the largest one, grown.
    std::size_t best = kept_;
    for (std::size_t at = 0; at < kept_; ++at) {
      if (best == kept_) {
        best = at;
      } else if (blocks_[at].bytes >= wanted) {
        if (blocks_[best].bytes < wanted || blocks_[at].bytes < blocks_[best].bytes) best = at;
      } else if (blocks_[best].bytes < wanted && blocks_[at].bytes > blocks_[best].bytes) {
        best = at;
      }
    }
    if (best == kept_) return nullptr;
    block found = blocks_[best];
    blocks_[best] = blocks_[--kept_];
    // The others go back to the kernel, so the cache never holds pages that
    // a larger array could not use.
    for (std::size_t at = 0; at < kept_; ++at) ::munmap(blocks_[at].pages, blocks_[at].bytes);
    kept_ = 0;
    if (found.bytes > wanted) {
      // The tail past what is asked for goes back; the block then has the
      // size its owner will give back.
      ::munmap(static_cast<char*>(found.pages) + wanted, found.bytes - wanted);
    } else if (found.bytes < wanted) {
      // Its pages are kept and only the new ones are cleared.
      void* grown = ::mremap(found.pages, found.bytes, wanted, MREMAP_MAYMOVE);
      if (grown == MAP_FAILED) {
        ::munmap(found.pages, found.bytes);
        return nullptr;
      }
      ::madvise(grown, wanted, MADV_HUGEPAGE);
      found.pages = grown;
    }
    return found.pages;
  }

  void give(void* pages, std::size_t bytes) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (kept_ == capacity) {
      ::munmap(blocks_[0].pages, blocks_[0].bytes);
      blocks_[0] = blocks_[--kept_];
    }
    blocks_[kept_++] = {pages, round_up(bytes)};
  }

  // Every block goes back to the kernel.
  void release() {
    const std::lock_guard<std::mutex> hold(lock_);
    for (std::size_t at = 0; at < kept_; ++at) ::munmap(blocks_[at].pages, blocks_[at].bytes);
    kept_ = 0;
  }

  static std::size_t round_up(std::size_t bytes) { return whole_pages(bytes); }

 private:
  struct block {
    void* pages;
    std::size_t bytes;
  };
  static constexpr std::size_t capacity = 8;
  std::mutex lock_;
  block blocks_[capacity] = {};
  std::size_t kept_ = 0;
};

page_cache& cached_pages() {
  // Never destroyed: arrays may be given back while the program exits.
  static page_cache& cache = *new page_cache;
  return cache;
}

}  // namespace

void* allocate_pages(std::size_t bytes) {
  if (void* reused = cached_pages().take(bytes)) return reused;
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  // Only a hint: without huge pages the array simply takes small ones.
  ::madvise(pages, bytes, MADV_HUGEPAGE);
  return pages;
}
void free_pages(void* pages, std::size_t bytes) { cached_pages().give(pages, bytes); }
void release_cached_pages() { cached_pages().release(); }

#endif

namespace {

constexpr std::size_t first_read_size = std::size_t{1} << 16;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

[[noreturn]] void cannot_read(const std::string& path, int error) {
  throw file_error("cannot read " + quoted(path) + ": " + std::strerror(error));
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

std::shared_ptr<const void> map_file(int, std::size_t, const char*&) { return nullptr; }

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

// The owner of the file's `size` bytes mapped at `data`, or null when they
// cannot be mapped (the caller then reads them).
std::shared_ptr<const void> map_file(int descriptor, std::size_t size, const char*& data) {
  const std::size_t file_pages = whole_pages(size);
  constexpr std::size_t guard_pages = 2;
  const std::size_t total = file_pages + guard_pages * whole_pages(1);
  // Zero pages for the whole span first, then the file over its front.
  void* span = ::mmap(nullptr, total, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (span == MAP_FAILED) return nullptr;
  if (::mmap(span, file_pages, PROT_READ, MAP_PRIVATE | MAP_FIXED, descriptor, 0) == MAP_FAILED) {
    ::munmap(span, total);
    return nullptr;
  }
  ::madvise(span, file_pages, MADV_WILLNEED);
  try {
    data = static_cast<const char*>(span);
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

input_file read_input_file(const std::string& file_path) {
  // "-" is standard input: read as it comes when it is a pipe or a
  // terminal, mapped like any file when it is one.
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

  if (status.regular && status.size > 0 && status.size < std::size_t(-1) / 2) {
    const auto size = static_cast<std::size_t>(status.size);
    const char* data = nullptr;
    if (std::shared_ptr<const void> mapped = map_file(descriptor, size, data)) {
      input_file input;
      input.bytes = std::string_view(data, size);
      input.identity = status.identity;
      input.storage = std::move(mapped);
      return input;
    }
  }

  // A regular file is read in one allocation of its size; anything else (a
  // pipe, a device) grows the buffer as it comes. One byte more than the size
  // lets the read that finds the end come back without a new allocation.
  std::size_t capacity = first_read_size;
  if (status.regular) capacity = static_cast<std::size_t>(status.size) + 1;
  auto bytes = std::make_shared<file_bytes>();
  bytes->reserve(capacity + input_padding);
  for (;;) {
    if (bytes->size == capacity) {
      capacity *= 2;
      bytes->reserve(capacity + input_padding);
    }
    const long long got =
        os::read_some(descriptor, bytes->data() + bytes->size, capacity - bytes->size);
    if (got < 0) {
      if (errno == EINTR) continue;
      cannot_read(path, errno);
    }
    if (got == 0) break;
    bytes->size += static_cast<std::size_t>(got);
  }

  std::memset(bytes->data() + bytes->size, 0, input_padding);
  input_file input;
  input.bytes = std::string_view(bytes->data(), bytes->size);
  input.identity = status.identity;
  input.storage = std::move(bytes);
  return input;
}

output_file::output_file(const std::string& path, const file_identity& input)
    : path_(path == standard_stream_path ? std::string("standard output") : path),
      owned_(path != standard_stream_path) {
  // Opened without truncation, so that the same-file test below comes before
  // anything is changed; a symbolic or hard link to the input is caught too.
  // "-" is standard output, as the shell opened it: it is tested the same
  // way and never emptied (">" has done that; ">>" asks to add to it).
  descriptor_ = owned_ ? os::open_for_writing(path.c_str()) : os::standard_output_descriptor();
  if (descriptor_ < 0) fail(errno);
  os::file_status status;
  if (!os::status_of(descriptor_, status)) fail(errno);
  // Only a regular file would be emptied; a terminal or a device named twice
  // is harmless.
  if (status.regular && input.regular && status.identity.device == input.device &&
      status.identity.inode == input.inode) {
    if (owned_) os::close_file(descriptor_);
    descriptor_ = -1;
    throw file_error("input and output are the same file");
  }
  if (owned_ && status.regular && !os::truncate_to_empty(descriptor_)) fail(errno);
}

output_file::~output_file() {
  if (descriptor_ >= 0 && owned_) os::close_file(descriptor_);
}

void output_file::write(std::string_view bytes) {
  if (const int error = write_all(descriptor_, bytes); error != 0) fail(error);
}

void end_for_a_closed_pipe() {
#ifndef _WIN32
  // The signal's own quiet end, which SIGPIPE would have given had it not
  // been ignored when natjoin started.
  std::signal(SIGPIPE, SIG_DFL);
  std::raise(SIGPIPE);
#endif
  std::_Exit(128 + 13);
}

void output_file::close() {
  if (descriptor_ < 0) return;
  const int descriptor = descriptor_;
  descriptor_ = -1;
  if (!owned_) return;
  if (os::close_file(descriptor) != 0 && errno != EINTR) fail(errno);
}

void output_file::fail(int error) const {
  // The reader of the output went away: nothing more is wanted, and there is
  // nothing to report, as for cat.
  if (error == EPIPE) end_for_a_closed_pipe();
  throw file_error("cannot write " + quoted(path_) + ": " + std::strerror(error));
}

void standard_output::write(std::string_view bytes) {
  if (const int error = write_all(os::standard_output_descriptor(), bytes); error != 0) {
    if (error == EPIPE) end_for_a_closed_pipe();
    throw file_error(std::string("cannot write 'standard output': ") + std::strerror(error));
  }
}

namespace {

[[noreturn]] void cannot_write_temporary(const std::string& path, int error) {
  throw file_error("cannot write temporary file " + quoted(path) + ": " + std::strerror(error));
}

// What a signal handler removes: the run's temporary directory and the one
// file that may be between being made and leaving it. Plain arrays, which a
// handler may read at any moment.
constexpr std::size_t longest_temp_path = 4096;
char temp_directory_path[longest_temp_path];
char temp_file_path[longest_temp_path];
volatile std::sig_atomic_t temp_file_pending = 0;

// SIGPIPE too: a reader of the output that goes away ends the run at once.
constexpr int removing_signals[] = {SIGINT, SIGTERM
#ifndef _WIN32
                                    ,
                                    SIGHUP, SIGPIPE
#endif
};

extern "C" void remove_temporary_and_end(int signal_number) {
#ifdef _WIN32
  if (temp_file_pending) ::_unlink(temp_file_path);
  ::_rmdir(temp_directory_path);
#else
  if (temp_file_pending) ::unlink(temp_file_path);
  ::rmdir(temp_directory_path);
#endif
  // The signal's own ending, as if natjoin had never caught it.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

temp_directory::temp_directory(const std::string& parent) {
  std::string pattern = parent.empty() ? std::string(".") : parent;
  if (pattern.back() != '/') pattern += '/';
  pattern += "natjoin-XXXXXX";
  if (pattern.size() >= longest_temp_path - 32) cannot_write_temporary(pattern, ENAMETOOLONG);
#ifdef _WIN32
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::_mktemp_s(name.data(), name.size()) != 0 || ::_mkdir(name.data()) != 0) {
    cannot_write_temporary(pattern, errno);
  }
  path_ = name.data();
#else
  std::string name = pattern;
  if (::mkdtemp(name.data()) == nullptr) cannot_write_temporary(pattern, errno);
  path_ = name;
#endif
  std::memcpy(temp_directory_path, path_.c_str(), path_.size() + 1);
  // A signal the run was started with ignored (as nohup ignores SIGHUP)
  // stays ignored.
  for (const int signal_number : removing_signals) {
    if (std::signal(signal_number, remove_temporary_and_end) == SIG_IGN) {
      std::signal(signal_number, SIG_IGN);
    }
  }
}

temp_directory::~temp_directory() {
  for (const int signal_number : removing_signals) {
    if (std::signal(signal_number, SIG_DFL) == SIG_IGN) std::signal(signal_number, SIG_IGN);
  }
#ifdef _WIN32
  ::_rmdir(path_.c_str());
#else
  ::rmdir(path_.c_str());
#endif
}

int temp_directory::create_file(std::string& path) {
  path = path_ + "/spill-" + std::to_string(++files_);
  std::memcpy(temp_file_path, path.c_str(), path.size() + 1);
  temp_file_pending = 1;
#ifdef _WIN32
  const int descriptor =
      ::_open(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_TEMPORARY | _O_NOINHERIT,
              _S_IREAD | _S_IWRITE);
  const int error = errno;
#else
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const int error = errno;
  if (descriptor >= 0) ::unlink(path.c_str());
#endif
  temp_file_pending = 0;
  if (descriptor < 0) cannot_write_temporary(path, error);
  return descriptor;
}

namespace {

// Moves `size` bytes at `offset` with `transfer(bytes, size, offset)` (one
// positioned read or write), going on after short ones; returns 0 or the
// error number, EIO when nothing more moves.
template <typename byte, typename transfer_function>
int transfer_all(byte* bytes, std::size_t size, std::uint64_t offset, transfer_function&& transfer) {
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
                      [descriptor](const char* from, std::size_t count, std::uint64_t at) -> long long {
#ifdef _WIN32
                        if (::_lseeki64(descriptor, static_cast<long long>(at), SEEK_SET) < 0) return -1;
                        return ::_write(descriptor, from,
                                        static_cast<unsigned>(std::min<std::size_t>(count, 1u << 30)));
#else
                        return ::pwrite(descriptor, from, count, static_cast<off_t>(at));
#endif
                      });
}

int read_at(int descriptor, void* bytes, std::size_t size, std::uint64_t offset) {
  return transfer_all(static_cast<char*>(bytes), size, offset,
                      [descriptor](char* to, std::size_t count, std::uint64_t at) -> long long {
#ifdef _WIN32
                        if (::_lseeki64(descriptor, static_cast<long long>(at), SEEK_SET) < 0) return -1;
                        return ::_read(descriptor, to,
                                       static_cast<unsigned>(std::min<std::size_t>(count, 1u << 30)));
#else
                        return ::pread(descriptor, to, count, static_cast<off_t>(at));
#endif
                      });
}

void close_descriptor(int descriptor) { os::close_file(descriptor); }

#ifndef _WIN32
namespace {

// The first number in the file at `path`, or 0 when it holds none (cgroup v2
// says "max" for no limit).
std::uint64_t number_in(const std::string& path) {
  std::ifstream file(path);
  std::uint64_t number = 0;
  if (!(file >> number)) return 0;
  return number;
}

// The memory limit of this process's control group, or 0 when none is set.
std::uint64_t control_group_limit() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  std::uint64_t limit = 0;
  const auto take = [&limit](std::uint64_t found) {
    // v1 reports "no limit" as a number near 2^63.
    if (found != 0 && found < (std::uint64_t{1} << 62) && (limit == 0 || found < limit)) {
      limit = found;
    }
  };
  while (std::getline(groups, line)) {
    // hierarchy-ID:controllers:path
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      take(number_in("/sys/fs/cgroup" + path + "/memory.max"));
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      take(number_in("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes"));
    }
  }
  return limit;
}

}  // namespace
#endif

std::uint64_t usable_memory() {
#ifdef _WIN32
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return std::uint64_t{1} << 32;
  return status.ullTotalPhys;
#else
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::uint64_t memory = pages > 0 && page > 0
                             ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                             : std::uint64_t{1} << 32;
  const std::uint64_t group = control_group_limit();
  if (group != 0 && group < memory) memory = group;
  return memory;
#endif
}

void make_directory(const std::string& path) {
#ifdef _WIN32
  const int made = ::_mkdir(path.c_str());
#else
  const int made = ::mkdir(path.c_str(), 0777);
#endif
  if (made == 0) return;
  const int error = errno;
  struct stat info {};
  if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == S_IFDIR) return;
  throw file_error("cannot write " + quoted(path) + ": " + std::strerror(error));
}

bool standard_error_is_terminal() {
#ifdef _WIN32
  return ::_isatty(2) != 0;
#else
  return ::isatty(STDERR_FILENO) != 0;
#endif
}

void ignore_file_size_signal() {
#ifdef SIGXFSZ
  // Past a file size limit a write then fails with EFBIG, which is reported
  // like any failed write, instead of the signal ending the run unseen.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

void pause_step() {
#ifdef _WIN32
  // The host's own pause; its result does not matter.
  [[maybe_unused]] const int ignored = std::system("PAUSE");
#else
  // The prompt goes to standard error, never into the data: standard output
  // may be the output file itself (/dev/stdout), a pipe or a log. Only a
  // user at a terminal on both is asked.
  if (!::isatty(STDIN_FILENO) || !::isatty(STDERR_FILENO)) return;
  std::fputs("Press Enter to continue . . .", stderr);
  std::fflush(stderr);
  for (int byte = std::getchar(); byte != EOF && byte != '\n'; byte = std::getchar()) {
  }
#endif
}

}  // namespace natjoin
