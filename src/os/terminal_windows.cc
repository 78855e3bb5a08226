// The console around a run on a Windows host (terminal.h).

#include <io.h>
#include <windows.h>

#include <cstdlib>

#include "os/terminal.h"

namespace natjoin {

namespace {

// Whether the standard handle is a console: GetConsoleMode succeeds on
// console handles only (_isatty also says yes for NUL and other character
// devices).
bool is_console_handle(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}
bool is_console(DWORD which) { return is_console_handle(GetStdHandle(which)); }

}  // namespace

// Nothing on Windows (terminal.h).
void open_closed_standard_streams() {}

bool standard_error_is_terminal() { return ::_isatty(2) != 0; }

bool shares_standard_error_terminal(int descriptor) {
  return is_console_handle(reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor))) &&
         is_console(STD_ERROR_HANDLE);
}

unsigned standard_error_columns() {
  CONSOLE_SCREEN_BUFFER_INFO console;
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &console) == 0) {
    return unknown_terminal_columns;
  }
  // The visible window, not the buffer, which may be far wider.
  const int columns = console.srWindow.Right - console.srWindow.Left + 1;
  return columns > 0 ? static_cast<unsigned>(columns) : unknown_terminal_columns;
}

void pause_step() {
  // PAUSE prints its prompt on standard output and reads a key from standard
  // input: only with a console on all three is there a user to ask, and no
  // data for the prompt to land in or the key to be taken from.
  if (!is_console(STD_INPUT_HANDLE) || !is_console(STD_OUTPUT_HANDLE) ||
      !is_console(STD_ERROR_HANDLE)) {
    return;
  }
  // The host's own pause; its result does not matter.
  [[maybe_unused]] const int ignored = std::system("PAUSE");
}

}  // namespace natjoin
