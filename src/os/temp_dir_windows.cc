// The run's temporary directory and its signals on a Windows host
// (temp_dir_calls.h), through the C runtime, and the default parent of the
// directory (temp_dir.h).

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "os/temp_dir.h"
#include "os/temp_dir_calls.h"

namespace natjoin {

namespace {

// The user's folder for temporary files as GetTempPathW finds it (TMP,
// TEMP, USERPROFILE, then the Windows folder), in the code page the C
// runtime's calls take paths in; empty when there is none or it cannot be
// written in that code page.
std::string temp_path_of_the_host() {
  wchar_t wide[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, wide);
  if (length == 0 || length > MAX_PATH) return {};
  BOOL lossy = FALSE;
  const int bytes = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide,
                                          static_cast<int>(length), nullptr, 0, nullptr, &lossy);
  if (bytes <= 0 || lossy) return {};
  std::string path(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, static_cast<int>(length), path.data(),
                        bytes, nullptr, nullptr);
  return path;
}

}  // namespace

std::string default_temp_dir(const std::function<const char*(const char*)>& environment) {
  std::string directory;
  for (const char* name : {"TMP", "TEMP"}) {
    const char* value = environment(name);
    if (value != nullptr && *value != '\0') {
      directory = value;
      break;
    }
  }
  if (directory.empty()) directory = temp_path_of_the_host();
  if (directory.empty()) return ".";
  // Without its last separator (which the C runtime's _stat refuses), unless
  // it is a drive's root.
  while (directory.size() > 1 && (directory.back() == '\\' || directory.back() == '/') &&
         directory[directory.size() - 2] != ':') {
    directory.pop_back();
  }
  return directory;
}

// Windows has no SIGXFSZ: a write past a limit fails as any other does.
void ignore_file_size_signal() {}

namespace os {

namespace {

// The signals of the C runtime whose default is to end the process.
constexpr int removing_signals[] = {SIGINT, SIGTERM};
constexpr std::size_t removing_signal_count = std::size(removing_signals);
// Which of them the handlers were installed for.
bool caught[removing_signal_count] = {};

}  // namespace

std::string make_temp_directory(const std::string& parent, const std::string& pattern,
                                int& descriptor) {
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::_mktemp_s(name.data(), name.size()) != 0 || ::_mkdir(name.data()) != 0) {
    cannot_use_parent(parent, errno);
  }
  descriptor = -1;
  return name.data();
}

void remove_temp_directory(const std::string& path, int) { ::_rmdir(path.c_str()); }

const std::string& temp_file_reference(const std::string& path, const std::string&) { return path; }

int open_temp_file(int, const std::string& path, const std::string&) {
  // Windows has no call that makes a file relative to a directory's handle
  // in its C runtime: the file is made by path, and _O_TEMPORARY deletes it
  // when it is closed.
  return ::_open(path.c_str(),
                 _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_TEMPORARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}

int temp_parent_problem(const std::string& parent) {
  struct _stat64 info {};
  if (::_stat64(parent.c_str(), &info) != 0) return errno;
  if ((info.st_mode & _S_IFMT) != _S_IFDIR) return ENOTDIR;
  if (::_access(parent.c_str(), 2) != 0) return errno;
  return 0;
}

void remove_file_now(const char* path) { ::_unlink(path); }
void remove_directory_now(const char* path) { ::_rmdir(path); }
void remove_temp_file_now(const char* reference) { ::_unlink(reference); }

void catch_ending_signals(void (*handler)(int)) {
  for (std::size_t at = 0; at < removing_signal_count; ++at) {
    // Asked and set at once: put back at once when it was ignored.
    const auto before = std::signal(removing_signals[at], handler);
    caught[at] = before == SIG_DFL;
    if (!caught[at]) std::signal(removing_signals[at], before);
  }
}

void release_ending_signals() {
  for (std::size_t at = 0; at < removing_signal_count; ++at) {
    if (caught[at]) default_handling(removing_signals[at]);
    caught[at] = false;
  }
}

void default_handling(int signal_number) { std::signal(signal_number, SIG_DFL); }

// Windows has no SIGPIPE: the caller's exit status says the same.
void raise_closed_pipe() {}

}  // namespace os

}  // namespace natjoin
