// The file calls of a Windows host (file_calls.h), through the C runtime's
// descriptors and the Win32 calls it lacks.

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "os/file_calls.h"

namespace natjoin::os {

// Files are opened in binary mode: the reader drops the carriage return of a
// CR LF line end itself and the writer writes CR LF, so no byte is changed
// behind their backs.
int open_for_reading(const char* path) {
  return ::_open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}
int open_for_writing(const char* path) {
  return ::_open(path, _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
bool status_of(int descriptor, file_status& status) {
  struct _stat64 info {};
  if (::_fstat64(descriptor, &info) != 0) return false;
  status.regular = (info.st_mode & _S_IFMT) == _S_IFREG;
  status.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  BY_HANDLE_FILE_INFORMATION file{};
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
// The C runtime has no positioned calls: a seek, then a read or write of at
// most 1 GiB.
long long read_some_at(int descriptor, char* buffer, std::size_t size, std::uint64_t offset) {
  if (::_lseeki64(descriptor, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
  return ::_read(descriptor, buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
long long write_some_at(int descriptor, const char* buffer, std::size_t size,
                        std::uint64_t offset) {
  if (::_lseeki64(descriptor, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
  return ::_write(descriptor, buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
bool truncate_to_empty(int descriptor) {
  const errno_t error = ::_chsize_s(descriptor, 0);
  if (error != 0) errno = error;
  return error == 0;
}
int close_file(int descriptor) { return ::_close(descriptor); }
long long offset_of(int descriptor) { return ::_lseeki64(descriptor, 0, SEEK_CUR); }
long long move_to_end(int descriptor) { return ::_lseeki64(descriptor, 0, SEEK_END); }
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

// Symbolic links are left to the host on Windows: a path is its own target.
bool resolve_links(const std::string& path, std::string& target) {
  target = path;
  return true;
}
// What is at `path`: false with errno set when nothing is (or it cannot be
// asked); `mode` is the permission bits, `kind` a directory, a regular file
// or anything else.
bool status_of_path(const std::string& path, path_kind& kind, unsigned& mode) {
  struct _stat64 info {};
  if (::_stat64(path.c_str(), &info) != 0) return false;
  const unsigned type = info.st_mode & _S_IFMT;
  kind = type == _S_IFREG   ? path_kind::regular
         : type == _S_IFDIR ? path_kind::directory
                            : path_kind::other;
  mode = info.st_mode & 0777;
  return true;
}
bool may_write(const std::string& path, bool) { return ::_access(path.c_str(), 2) == 0; }
bool is_separator(char letter) { return letter == '/' || letter == '\\'; }
// The volume and file index come from an open handle.
bool identity_of_path(const std::string& path, file_identity& identity) {
  const int descriptor = open_for_reading(path.c_str());
  if (descriptor < 0) return false;
  file_status status;
  const bool known = status_of(descriptor, status);
  ::_close(descriptor);
  identity = status.identity;
  return known;
}
int open_new_file(const char* path) {
  return ::_open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}
bool set_mode(int, unsigned) { return true; }
bool replace_file(const char* from, const char* to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0) return true;
  errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
  return false;
}
void start_writeback(int, std::uint64_t, std::uint64_t) {}
void remove_file(const char* path) { ::_unlink(path); }
int make_new_directory(const char* path) { return ::_mkdir(path); }
bool set_directory_mode(const char*, unsigned) { return true; }
// MoveFileEx moves a directory only to a name that is free: an empty
// directory there is removed first, so DIR is missing for a moment.
bool replace_directory(const char* from, const char* to) {
  if (MoveFileExA(from, to, 0) != 0) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    if (::_rmdir(to) != 0) return false;
    if (MoveFileExA(from, to, 0) != 0) return true;
  }
  errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
  return false;
}
void remove_directory(const char* path) { ::_rmdir(path); }
int process_number() { return static_cast<int>(GetCurrentProcessId()); }
// False with errno 0 when `path` holds anything, or errno set when it
// cannot be listed.
bool directory_is_empty(const std::string& path) {
  WIN32_FIND_DATAA found{};
  const HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    errno = EACCES;
    return false;
  }
  bool empty = true;
  do {
    const std::string name = found.cFileName;
    if (name != "." && name != "..") empty = false;
  } while (empty && FindNextFileA(search, &found));
  FindClose(search);
  errno = 0;
  return empty;
}

}  // namespace natjoin::os
