#include "os/terminal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/file_error.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace natjoin {

void open_closed_standard_streams() {
#ifndef _WIN32
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, as the ones below it are open.
    const int opened = ::open("/dev/null", descriptor == 0 ? O_WRONLY : O_RDONLY);
    if (opened == descriptor) continue;
    const int error = opened < 0 ? errno : EBADF;
    if (opened >= 0) ::close(opened);
    throw file_error("cannot open " + quoted_path("/dev/null") + ": " + std::strerror(error));
  }
#endif
}

bool standard_error_is_terminal() {
#ifdef _WIN32
  return ::_isatty(2) != 0;
#else
  return ::isatty(STDERR_FILENO) != 0;
#endif
}

unsigned standard_error_columns() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO console;
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &console) == 0) {
    return unknown_terminal_columns;
  }
  // The visible window, not the buffer, which may be far wider.
  const int columns = console.srWindow.Right - console.srWindow.Left + 1;
#else
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return unknown_terminal_columns;
  const int columns = size.ws_col;
#endif
  return columns > 0 ? static_cast<unsigned>(columns) : unknown_terminal_columns;
}

#ifdef _WIN32
namespace {

// Whether the standard handle is a console: GetConsoleMode succeeds on
// console handles only (_isatty also says yes for NUL and other character
// devices).
bool is_console(DWORD which) {
  DWORD mode = 0;
  const HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

}  // namespace
#endif

void pause_step() {
#ifdef _WIN32
  // PAUSE prints its prompt on standard output and reads a key from standard
  // input: only with a console on all three is there a user to ask, and no
  // data for the prompt to land in or the key to be taken from.
  if (!is_console(STD_INPUT_HANDLE) || !is_console(STD_OUTPUT_HANDLE) ||
      !is_console(STD_ERROR_HANDLE)) {
    return;
  }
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
