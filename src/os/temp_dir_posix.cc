// The run's temporary directory and its signals on a POSIX host
// (temp_dir_calls.h), and the default parent of the directory (temp_dir.h).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iterator>
#include <string>

#include "os/temp_dir.h"
#include "os/temp_dir_calls.h"

namespace natjoin {

std::string default_temp_dir(const std::function<const char*(const char*)>& environment) {
  const char* directory = environment("TMPDIR");
  return directory != nullptr && *directory != '\0' ? std::string(directory) : std::string("/tmp");
}

void ignore_file_size_signal() {
  // Past a file size limit a write then fails with EFBIG, which is reported
  // like any failed write, instead of the signal ending the run unseen.
  std::signal(SIGXFSZ, SIG_IGN);
}

namespace os {

namespace {

// The directory's descriptor, open while it lives: files are made and
// removed relative to it, never by a path that another directory could be
// swapped in under.
volatile std::sig_atomic_t temp_directory_descriptor = -1;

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
    SIGINT,  SIGTERM,   SIGALRM, SIGHUP,  SIGPIPE, SIGQUIT,
    SIGPROF, SIGVTALRM, SIGXCPU, SIGUSR1, SIGUSR2,
#ifdef SIGPOLL
    SIGPOLL,
#endif
};
constexpr std::size_t removing_signal_count = std::size(removing_signals);
// Which of them the handlers were installed for.
bool caught[removing_signal_count] = {};

}  // namespace

std::string make_temp_directory(const std::string& parent, const std::string& pattern,
                                int& descriptor) {
  std::string path = pattern;
  if (::mkdtemp(path.data()) == nullptr) cannot_use_parent(parent, errno);
  descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    const int error = errno;
    ::rmdir(path.c_str());
    cannot_write_temporary(path, error);
  }
  temp_directory_descriptor = descriptor;
  return path;
}

void remove_temp_directory(const std::string& path, int descriptor) {
  temp_directory_descriptor = -1;
  ::close(descriptor);
  ::rmdir(path.c_str());
}

const std::string& temp_file_reference(const std::string&, const std::string& name) { return name; }

int open_temp_file(int directory, const std::string&, const std::string& name) {
  // Made in the directory this run made (its descriptor), never at the end
  // of a link, and only if new: another directory moved in under its name,
  // or a link left there, cannot redirect the run's files.
  const int descriptor =
      ::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor >= 0) ::unlinkat(directory, name.c_str(), 0);
  return descriptor;
}

int temp_parent_problem(const std::string& parent) {
  struct stat info {};
  if (::stat(parent.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  if (::access(parent.c_str(), W_OK | X_OK) != 0) return errno;
  return 0;
}

void remove_file_now(const char* path) { ::unlink(path); }
void remove_directory_now(const char* path) { ::rmdir(path); }
void remove_temp_file_now(const char* reference) {
  ::unlinkat(temp_directory_descriptor, reference, 0);
}

void catch_ending_signals(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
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
}

void release_ending_signals() {
  for (std::size_t at = 0; at < removing_signal_count; ++at) {
    if (caught[at]) default_handling(removing_signals[at]);
    caught[at] = false;
  }
}

void default_handling(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
}

void raise_closed_pipe() {
  std::signal(SIGPIPE, SIG_DFL);
  std::raise(SIGPIPE);
}

}  // namespace os

}  // namespace natjoin
