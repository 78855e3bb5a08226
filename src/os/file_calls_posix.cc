// The file calls of a POSIX host (file_calls.h).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "os/file_calls.h"

namespace natjoin::os {

int open_for_reading(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC); }
int open_for_writing(const char* path) {
  return ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
}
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
long long read_some_at(int descriptor, char* buffer, std::size_t size, std::uint64_t offset) {
  return ::pread(descriptor, buffer, size, static_cast<off_t>(offset));
}
long long write_some_at(int descriptor, const char* buffer, std::size_t size,
                        std::uint64_t offset) {
  return ::pwrite(descriptor, buffer, size, static_cast<off_t>(offset));
}
bool truncate_to_empty(int descriptor) { return ::ftruncate(descriptor, 0) == 0; }
int close_file(int descriptor) { return ::close(descriptor); }
long long offset_of(int descriptor) { return ::lseek(descriptor, 0, SEEK_CUR); }
long long move_to_end(int descriptor) { return ::lseek(descriptor, 0, SEEK_END); }
int standard_output_descriptor() { return STDOUT_FILENO; }
int standard_input_descriptor() { return STDIN_FILENO; }

// The path `path` leads to once every symbolic link on it is followed (its
// last part may not exist yet): false with errno set (ELOOP past 40 links).
bool resolve_links(const std::string& path, std::string& target) {
  constexpr int most_links = 40;
  target = path;
  for (int links = 0; links < most_links; ++links) {
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
    std::string link(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
    const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
    if (length < 0) return false;
    link.resize(static_cast<std::size_t>(length));
    // A relative link is read from the directory that holds it.
    if (!link.empty() && link[0] != '/') {
      const std::size_t slash = target.rfind('/');
      link = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + link;
    }
    target = link;
  }
  errno = ELOOP;
  return false;
}
bool status_of_path(const std::string& path, path_kind& kind, unsigned& mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  kind = S_ISREG(info.st_mode)   ? path_kind::regular
         : S_ISDIR(info.st_mode) ? path_kind::directory
                                 : path_kind::other;
  mode = info.st_mode & 07777;
  return true;
}
bool may_write(const std::string& path, bool directory) {
  return ::access(path.c_str(), directory ? W_OK | X_OK : W_OK) == 0;
}
bool is_separator(char letter) { return letter == '/'; }
// Found by stat, so that a file the user may write but not read is still
// compared.
bool identity_of_path(const std::string& path, file_identity& identity) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
              S_ISREG(info.st_mode)};
  return true;
}
// Mode 0666 less the umask, as any new file.
int open_new_file(const char* path) {
  return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
}
bool set_mode(int descriptor, unsigned mode) { return ::fchmod(descriptor, mode) == 0; }
bool replace_file(const char* from, const char* to) { return ::rename(from, to) == 0; }
void start_writeback(int descriptor, std::uint64_t offset, std::uint64_t bytes) {
#if defined(__linux__)
  ::sync_file_range(descriptor, static_cast<off_t>(offset), static_cast<off_t>(bytes),
                    SYNC_FILE_RANGE_WRITE);
#else
  (void)descriptor;
  (void)offset;
  (void)bytes;
#endif
}
void remove_file(const char* path) { ::unlink(path); }
// Mode 0777 less the umask, as any new directory.
int make_new_directory(const char* path) { return ::mkdir(path, 0777); }
bool set_directory_mode(const char* path, unsigned mode) { return ::chmod(path, mode) == 0; }
// rename(2) puts a directory in place of an empty one in one step.
bool replace_directory(const char* from, const char* to) { return ::rename(from, to) == 0; }
void remove_directory(const char* path) { ::rmdir(path); }
int process_number() { return static_cast<int>(::getpid()); }
// False with errno 0 when `path` holds anything, or errno set when it
// cannot be listed.
bool directory_is_empty(const std::string& path) {
  DIR* const listing = ::opendir(path.c_str());
  if (listing == nullptr) return false;
  bool empty = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(listing);
  errno = 0;
  return empty;
}

}  // namespace natjoin::os
