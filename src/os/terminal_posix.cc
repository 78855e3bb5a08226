// The console around a run on a POSIX host (terminal.h).

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/file_error.h"
#include "os/terminal.h"

namespace natjoin {

void open_closed_standard_streams() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, as the ones below it are open.
    const int opened = ::open("/dev/null", descriptor == 0 ? O_WRONLY : O_RDONLY);
    if (opened == descriptor) continue;
    const int error = opened < 0 ? errno : EBADF;
    if (opened >= 0) ::close(opened);
    throw file_error("cannot open " + quoted_path("/dev/null") + ": " + std::strerror(error));
  }
}

bool standard_error_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

bool shares_standard_error_terminal(int descriptor) {
  if (!::isatty(descriptor) || !::isatty(STDERR_FILENO)) return false;
  struct stat output {};
  struct stat error {};
  if (::fstat(descriptor, &output) != 0 || ::fstat(STDERR_FILENO, &error) != 0) return false;
  return S_ISCHR(output.st_mode) && S_ISCHR(error.st_mode) && output.st_rdev == error.st_rdev;
}

unsigned standard_error_columns() {
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return unknown_terminal_columns;
  const int columns = size.ws_col;
  return columns > 0 ? static_cast<unsigned>(columns) : unknown_terminal_columns;
}

void pause_step() {
  // The prompt goes to standard error, never into the data: standard output
  // may be the output file itself (/dev/stdout), a pipe or a log. Only a
  // user at a terminal on both is asked.
  if (!::isatty(STDIN_FILENO) || !::isatty(STDERR_FILENO)) return;
  std::fputs("Press Enter to continue . . .", stderr);
  std::fflush(stderr);
  for (int byte = std::getchar(); byte != EOF && byte != '\n'; byte = std::getchar()) {
  }
}

}  // namespace natjoin
