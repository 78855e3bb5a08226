#include "os/temp_dir.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace natjoin {

namespace {

[[noreturn]] void cannot_write_temporary(const std::string& path, int error) {
  throw file_error("cannot write temporary file " + quoted_path(path) + ": " +
                   std::strerror(error));
}

// A parent in which the run's directory cannot be made, named as the user
// gave it (--temp-dir, TMPDIR), not by the name the directory would take.
[[noreturn]] void cannot_use_parent(const std::string& parent, int error) {
  throw file_error("cannot use " + quoted_path(parent) +
                   " for temporary files: " + std::strerror(error));
}

// What a signal handler removes: the run's temporary directory, the one
// file that may be between being made and leaving it (on POSIX hosts its
// name within the directory, else its path), and the output being written
// beside OUTPUT. Plain arrays and flags, which a handler may read at any
// moment.
constexpr std::size_t longest_temp_path = 4096;
char temp_directory_path[longest_temp_path];
char temp_file_path[longest_temp_path];
char pending_output_path[longest_temp_path];
volatile std::sig_atomic_t temp_directory_made = 0;
volatile std::sig_atomic_t temp_file_pending = 0;
volatile std::sig_atomic_t output_pending = 0;
// The directory being made beside --export's DIR, and the paths of the files
// made in it, each published whole before the handler may see it: a list
// from the latest, which only grows while the directory is pending.
struct pending_file {
  std::string path;
  const pending_file* earlier = nullptr;
};
char pending_directory_path[longest_temp_path];
volatile std::sig_atomic_t directory_pending = 0;
std::atomic<const pending_file*> latest_pending_file = nullptr;
// How many of the three (the directory, the pending output, the directory
// beside DIR) have the handlers installed; only the main thread changes it.
int handler_holders = 0;
#ifndef _WIN32
// The directory's descriptor, open while it lives: files are made and
// removed relative to it, never by a path that another directory could be
// swapped in under.
volatile std::sig_atomic_t temp_directory_descriptor = -1;
#endif

// Every signal whose default is to end the process, which therefore removes
// the run's files first and then ends it as it would have: the ones a user,
// a terminal, a job's limits (SIGXCPU past ulimit -t) or timers send, and
// SIGPIPE, a reader of the output that went away. Not SIGXFSZ: it is
// ignored for the whole run (ignore_file_size_signal), so that a write past
// the file size limit fails instead, which is reported like any failed write
// and removes the files on the way out. Signals that report a fault of the
// program itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) are not caught:
// its state is then not to be trusted, and they leave it to be examined.
constexpr int removing_signals[] = {
    SIGINT,  SIGTERM,
#ifndef _WIN32
    SIGALRM, SIGHUP,  SIGPIPE, SIGQUIT, SIGPROF, SIGVTALRM, SIGXCPU, SIGUSR1, SIGUSR2,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#endif
};
constexpr std::size_t removing_signal_count = std::size(removing_signals);
// Which of them the handlers were installed for: only those whose handling
// was the default. One ignored when the run started (as nohup ignores
// SIGHUP, or a shell SIGINT for a command in the background) stays ignored,
// and one a host program handles itself (libFuzzer's SIGALRM, which times
// its runs) stays its.
bool caught[removing_signal_count] = {};

// Removes the run's temporary directory, if it has one, for a run that ends
// at once: only calls a signal handler may make.
void remove_temporary_files() {
  if (output_pending) {
#ifdef _WIN32
    ::_unlink(pending_output_path);
#else
    ::unlink(pending_output_path);
#endif
  }
  if (directory_pending) {
    for (const pending_file* file = latest_pending_file; file != nullptr; file = file->earlier) {
#ifdef _WIN32
      ::_unlink(file->path.c_str());
#else
      ::unlink(file->path.c_str());
#endif
    }
#ifdef _WIN32
    ::_rmdir(pending_directory_path);
#else
    ::rmdir(pending_directory_path);
#endif
  }
  if (!temp_directory_made) return;
#ifdef _WIN32
  if (temp_file_pending) ::_unlink(temp_file_path);
  ::_rmdir(temp_directory_path);
#else
  if (temp_file_pending) ::unlinkat(temp_directory_descriptor, temp_file_path, 0);
  ::rmdir(temp_directory_path);
#endif
}

// Gives `signal_number` its default handling again.
void default_handling(int signal_number) {
#ifdef _WIN32
  std::signal(signal_number, SIG_DFL);
#else
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
#endif
}

extern "C" void remove_temporary_and_end(int signal_number) {
  // The code the signal interrupted finds errno as it left it, for the
  // moment until the signal is delivered again.
  const int interrupted_errno = errno;
  remove_temporary_files();
  // The signal's own ending, as if natjoin had never caught it: raised
  // again with its default handling, it is delivered once the handler
  // returns (it is blocked until then), and the exit status names it.
  default_handling(signal_number);
  std::raise(signal_number);
  errno = interrupted_errno;
}

void install_removing_handlers() {
  if (handler_holders++ > 0) return;
#ifdef _WIN32
  for (std::size_t at = 0; at < removing_signal_count; ++at) {
    // Asked and set at once: put back at once when it was ignored.
    const auto before = std::signal(removing_signals[at], remove_temporary_and_end);
    caught[at] = before == SIG_DFL;
    if (!caught[at]) std::signal(removing_signals[at], before);
  }
#else
  struct sigaction action {};
  action.sa_handler = remove_temporary_and_end;
  // One handler at a time on a thread: another of these signals waits
  // until the first has removed the files and ended the run.
  sigemptyset(&action.sa_mask);
  for (const int signal_number : removing_signals) sigaddset(&action.sa_mask, signal_number);
  for (std::size_t at = 0; at < removing_signal_count; ++at) {
    struct sigaction before {};
    caught[at] = ::sigaction(removing_signals[at], nullptr, &before) == 0 &&
                 (before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_DFL;
    if (caught[at]) ::sigaction(removing_signals[at], &action, nullptr);
  }
#endif
}

void restore_signal_handlers() {
  if (--handler_holders > 0) return;
  for (std::size_t at = 0; at < removing_signal_count; ++at) {
    if (caught[at]) default_handling(removing_signals[at]);
    caught[at] = false;
  }
}

}  // namespace

void remove_output_on_signal(const std::string& path) {
  if (path.size() >= longest_temp_path) return;
  std::memcpy(pending_output_path, path.c_str(), path.size() + 1);
  output_pending = 1;
  install_removing_handlers();
}

void keep_output_after_signal() {
  if (!output_pending) return;
  output_pending = 0;
  restore_signal_handlers();
}

void ignore_file_size_signal() {
#ifdef SIGXFSZ
  // Past a file size limit a write then fails with EFBIG, which is reported
  // like any failed write, instead of the signal ending the run unseen.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

void remove_directory_on_signal(const std::string& path) {
  if (path.size() >= longest_temp_path) return;
  std::memcpy(pending_directory_path, path.c_str(), path.size() + 1);
  directory_pending = 1;
  install_removing_handlers();
}

void remove_file_on_signal(const std::string& path) {
  if (!directory_pending) return;
  auto* file = new pending_file{path, latest_pending_file};
  latest_pending_file = file;
}

void keep_directory_after_signal() {
  if (!directory_pending) return;
  directory_pending = 0;
  const pending_file* file = latest_pending_file.exchange(nullptr);
  while (file != nullptr) {
    const pending_file* earlier = file->earlier;
    delete file;
    file = earlier;
  }
  restore_signal_handlers();
}

void end_for_a_closed_pipe() {
  // With SIGPIPE ignored the write failed with EPIPE instead, and no handler
  // removed the directory: it is removed here, before the same ending.
  remove_temporary_files();
#ifndef _WIN32
  // The signal's own quiet end, which SIGPIPE would have given had it not
  // been ignored when natjoin started.
  std::signal(SIGPIPE, SIG_DFL);
  std::raise(SIGPIPE);
#endif
  std::_Exit(128 + 13);
}

void check_temp_parent(const std::string& parent) {
#ifdef _WIN32
  struct _stat64 info {};
  if (::_stat64(parent.c_str(), &info) != 0) cannot_use_parent(parent, errno);
  if ((info.st_mode & _S_IFMT) != _S_IFDIR) cannot_use_parent(parent, ENOTDIR);
  if (::_access(parent.c_str(), 2) != 0) cannot_use_parent(parent, errno);
#else
  struct stat info {};
  if (::stat(parent.c_str(), &info) != 0) cannot_use_parent(parent, errno);
  if (!S_ISDIR(info.st_mode)) cannot_use_parent(parent, ENOTDIR);
  if (::access(parent.c_str(), W_OK | X_OK) != 0) cannot_use_parent(parent, errno);
#endif
}

temp_directory::temp_directory(const std::string& parent) {
  std::string pattern = parent.empty() ? std::string(".") : parent;
  if (pattern.back() != '/') pattern += '/';
  pattern += "natjoin-XXXXXX";
  if (pattern.size() >= longest_temp_path - 32) cannot_use_parent(parent, ENAMETOOLONG);
#ifdef _WIN32
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::_mktemp_s(name.data(), name.size()) != 0 || ::_mkdir(name.data()) != 0) {
    cannot_use_parent(parent, errno);
  }
  path_ = name.data();
#else
  std::string name = pattern;
  if (::mkdtemp(name.data()) == nullptr) cannot_use_parent(parent, errno);
  path_ = name;
  descriptor_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor_ < 0) {
    const int error = errno;
    ::rmdir(path_.c_str());
    cannot_write_temporary(path_, error);
  }
  temp_directory_descriptor = descriptor_;
#endif
  std::memcpy(temp_directory_path, path_.c_str(), path_.size() + 1);
  temp_directory_made = 1;
  install_removing_handlers();
}

temp_directory::~temp_directory() {
  temp_directory_made = 0;
  restore_signal_handlers();
#ifdef _WIN32
  ::_rmdir(path_.c_str());
#else
  temp_directory_descriptor = -1;
  ::close(descriptor_);
  ::rmdir(path_.c_str());
#endif
}

int temp_directory::create_file(std::string& path) {
  const std::string name = "spill-" + std::to_string(++files_);
  path = path_ + "/" + name;
#ifdef _WIN32
  // Windows has no call that makes a file relative to a directory's handle
  // in its C runtime: the file is made by path, and _O_TEMPORARY deletes it
  // when it is closed.
  std::memcpy(temp_file_path, path.c_str(), path.size() + 1);
  temp_file_pending = 1;
  const int descriptor =
      ::_open(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_TEMPORARY | _O_NOINHERIT,
              _S_IREAD | _S_IWRITE);
  const int error = errno;
#else
  // Made in the directory this run made (its descriptor), never at the end
  // of a link, and only if new: another directory moved in under its name,
  // or a link left there, cannot redirect the run's files.
  std::memcpy(temp_file_path, name.c_str(), name.size() + 1);
  temp_file_pending = 1;
  const int descriptor =
      ::openat(descriptor_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int error = errno;
  if (descriptor >= 0) ::unlinkat(descriptor_, name.c_str(), 0);
#endif
  temp_file_pending = 0;
  if (descriptor < 0) cannot_write_temporary(path, error);
  return descriptor;
}

}  // namespace natjoin
